// The gateway's hot path against the cost of parsing its input: one typical
// "end_transaction" parameter (40 profile entries, 8 SQL statements, about
// 9 KB of JSON) turned into its request frames exactly as a slave's command
// does it, without the socket write. Compare BM_EndTransactionOnce (the
// gateway's way) and BM_EndTransaction (the DOM path, which takes what the
// one-pass reader hands over) with BM_SimdjsonParse of the same bytes.
// Both repeat one parameter, so the profile decoder's SQL scans of the call
// before stand (see DBExecuteStorage); BM_EndTransactionNewStatements shows
// the cost when they do not.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <span>
#include <string>

#include "agent/command/end_transaction.h"
#include "protocol/request_batch.h"
#include "protocol/types/text_storage.h"
#include "support/sample_profile.h"
#include "support/stream_ids.h"
#include "utils/json_parse.h"

namespace halvoren::agent {
namespace {

using command::BuildEndTransaction;

// The parameter as the slave link holds it: followed by simdjson's padding.
const simdjson::padded_string& Param() {
  static const simdjson::padded_string param(testing::SampleEndTransaction());
  return param;
}

// The same with a space after every ',' and ':', as Python's json.dumps
// writes it by default (the "/spaced" runs): what most agents send.
const simdjson::padded_string& SpacedParam() {
  static const simdjson::padded_string param(
      testing::WithPythonSeparators(testing::SampleEndTransaction()));
  return param;
}

using ParamOf = const simdjson::padded_string& (*)();

void BM_SimdjsonParse(benchmark::State& state, ParamOf param_of) {
  simdjson::dom::parser parser;
  const simdjson::padded_string& param = param_of();
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(param).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * param.size()));
}
BENCHMARK_CAPTURE(BM_SimdjsonParse, compact, Param)->Name("BM_SimdjsonParse");
BENCHMARK_CAPTURE(BM_SimdjsonParse, spaced, SpacedParam);

// Builds the frames of `params`, taken in turn, with `build` (one of the
// two ways of reading the parameter) into one batch, as a slave's command
// does; state kept between calls as in the gateway.
template <typename Build>
void BuildInTurn(benchmark::State& state, std::span<const utils::JsonText> params, Build build) {
  profile::Data scratch;
  records::TextStorage texts;
  testing::CountingStreamIds ids;
  protocol::RequestBatch batch(ids);
  size_t frames_bytes = 0;
  size_t param_bytes = 0;
  size_t turn = 0;
  for (auto _ : state) {
    batch.Reset(ids);
    const utils::JsonText& param = params[turn++ % params.size()];
    param_bytes += param.bytes().size();
    build(param, scratch, texts, batch);
    if (!batch.Refused().empty()) state.SkipWithError("request over the frame limit");
    frames_bytes = batch.Bytes().Size();
    benchmark::DoNotOptimize(batch.Bytes().Bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(param_bytes));
  state.counters["frames_bytes"] = static_cast<double>(frames_bytes);
}

utils::JsonText TextOf(const simdjson::padded_string& param) {
  return utils::JsonText::Padded(std::string_view(param.data(), param.size()));
}

// The DOM path: the whole document parsed, then walked.
void BM_EndTransaction(benchmark::State& state, ParamOf param_of) {
  simdjson::dom::parser parser;
  const utils::JsonText params[] = {TextOf(param_of())};
  BuildInTurn(state, params, [&parser](const utils::JsonText& param, auto&... into) {
    BuildEndTransaction(parser, param, into...);
  });
}
BENCHMARK_CAPTURE(BM_EndTransaction, compact, Param)->Name("BM_EndTransaction");
BENCHMARK_CAPTURE(BM_EndTransaction, spaced, SpacedParam);

// The same read in one pass (what the gateway does): the document is read
// once by the one-pass reader, and no DOM is built.
void BM_EndTransactionOnce(benchmark::State& state, ParamOf param_of) {
  simdjson::dom::parser parser;
  command::OnePassReader reader;
  const utils::JsonText params[] = {TextOf(param_of())};
  BuildInTurn(state, params, [&](const utils::JsonText& param, auto&... into) {
    command::BuildEndTransactionOnce(reader, parser, param, into...);
  });
}
BENCHMARK_CAPTURE(BM_EndTransactionOnce, compact, Param)->Name("BM_EndTransactionOnce");
BENCHMARK_CAPTURE(BM_EndTransactionOnce, spaced, SpacedParam);

// The DOM path with statements that differ from those of the transaction
// before at every place (two parameters in turn, one with "FROM" written
// "from"), so no SQL scan of the one before can stand: the cost when an
// application's transactions do not repeat their statements.
void BM_EndTransactionNewStatements(benchmark::State& state) {
  std::string lower(Param().data(), Param().size());
  for (size_t at = lower.find("FROM"); at != std::string::npos; at = lower.find("FROM", at)) {
    lower.replace(at, 4, "from");
  }
  const simdjson::padded_string other(lower);
  simdjson::dom::parser parser;
  const utils::JsonText params[] = {TextOf(Param()), TextOf(other)};
  BuildInTurn(state, params, [&parser](const utils::JsonText& param, auto&... into) {
    BuildEndTransaction(parser, param, into...);
  });
}
BENCHMARK(BM_EndTransactionNewStatements);

}  // namespace
}  // namespace halvoren::agent
