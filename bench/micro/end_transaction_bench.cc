// The gateway's hot path against the cost of parsing its input: one typical
// "end_transaction" parameter (40 profile entries, 8 SQL statements, about
// 9 KB of JSON) turned into its request frames exactly as a slave's command
// does it, without the socket write. Compare BM_EndTransaction with
// BM_SimdjsonParse of the same bytes: the target is about twice the parse.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "agent/end_transaction.h"
#include "protocol/frame.h"
#include "protocol/types/text_storage.h"
#include "support/sample_profile.h"
#include "utils/failure.h"
#include "utils/json_parse.h"

namespace halvoren::agent {
namespace {

// The parameter as the slave link holds it: followed by simdjson's padding.
const simdjson::padded_string& Param() {
  static const simdjson::padded_string param(testing::SampleEndTransaction());
  return param;
}

void BM_SimdjsonParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string& param = Param();
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(param).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * param.size()));
}
BENCHMARK(BM_SimdjsonParse);

void BM_EndTransaction(benchmark::State& state) {
  simdjson::dom::parser parser;
  profile::Data scratch;
  records::TextStorage texts;
  wire::ByteBuffer batch;
  uint32_t stream_id = 0;
  const simdjson::padded_string& param = Param();
  const utils::JsonText text =
      utils::JsonText::Padded(std::string_view(param.data(), param.size()));
  auto append = [&](protocol::CommandMethod method, protocol::RequestValue value) {
    try {
      protocol::AppendRequestFrame(batch, ++stream_id, protocol::CommandAgentData, method, value);
    } catch (const Failure&) {
      state.SkipWithError("request over the frame limit");
    }
  };
  auto record_text = [&](records::TextRecordType kind, std::string_view sql) {
    const records::TextRecord& record = texts.GetTextRecord(kind, sql);
    append(protocol::CommandMethodPutRecord, &record);
    return record.Hash;
  };
  size_t frames_bytes = 0;
  for (auto _ : state) {
    batch.Clear();
    BuildEndTransaction(parser, text, scratch, record_text, append);
    frames_bytes = batch.Size();
    benchmark::DoNotOptimize(batch.Bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * param.size()));
  state.counters["frames_bytes"] = static_cast<double>(frames_bytes);
}
BENCHMARK(BM_EndTransaction);

}  // namespace
}  // namespace halvoren::agent
