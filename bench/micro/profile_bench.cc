// Cost of a finished transaction's profile against the cost of parsing its
// JSON: (a) simdjson parse of the typical 40-entry "end_transaction"
// parameter; (b) the same parse, NewData into a reused Data (SQL texts looked
// up in a text storage) and WriteRaw into a reused buffer; (c) NewData and
// WriteRaw alone, on an already parsed document.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/command/profile_decoding.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/text_storage.h"
#include "support/sample_profile.h"

namespace halvoren::profile {
namespace {

using agent::command::NewData;

const simdjson::padded_string& SampleJson() {
  static const simdjson::padded_string json(testing::SampleEndTransaction());
  return json;
}

// What the slave's RecordText does before it sends: find (or store) the text
// record and take its hash.
struct StorageRecorder {
  records::TextStorage storage;
  int32_t operator()(records::TextRecordType kind, std::string_view text) {
    return storage.GetTextRecord(kind, text).Hash;
  }
};

void BM_ParseOnly(benchmark::State& state) {
  const simdjson::padded_string& json = SampleJson();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(json).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ParseOnly);

void BM_ParseDecodeEncode(benchmark::State& state) {
  const simdjson::padded_string& json = SampleJson();
  simdjson::dom::parser parser;
  StorageRecorder recorder;
  Data data;
  wire::ByteBuffer out;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(json).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
    simdjson::dom::element profiler = root["profiler"].value_unsafe();
    int64_t txid = 0;
    int64_t service_hash = 0;
    if (profiler["txid"].get(txid) != simdjson::SUCCESS) txid = 0;
    if (profiler["service_hash"].get(service_hash) != simdjson::SUCCESS) service_hash = 0;
    simdjson::dom::array profiles;
    std::optional<simdjson::dom::array> list;
    if (profiler["profiles"].get(profiles) == simdjson::SUCCESS) list = profiles;
    NewData(txid, static_cast<int32_t>(service_hash), list, recorder, data);
    out.Clear();
    data.WriteRaw(out);
    benchmark::DoNotOptimize(out.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["record_bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_ParseDecodeEncode);

void BM_DecodeEncodeOnly(benchmark::State& state) {
  const simdjson::padded_string& json = SampleJson();
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(json).value_unsafe();
  simdjson::dom::array profiles = root["profiler"]["profiles"].get_array().value_unsafe();
  StorageRecorder recorder;
  Data data;
  wire::ByteBuffer out;
  for (auto _ : state) {
    NewData(7, 123456789, profiles, recorder, data);
    out.Clear();
    data.WriteRaw(out);
    benchmark::DoNotOptimize(out.Data());
  }
}
BENCHMARK(BM_DecodeEncodeOnly);

}  // namespace
}  // namespace halvoren::profile
