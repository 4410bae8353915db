// Hostile parameters on every command: absurd nesting, a hundred thousand
// empty profile entries, 300 KB SQL texts made of quotes, dashes or "%s,",
// invalid UTF-8, numbers beyond the range of a double, lone surrogates. The
// sending slave may be let go, but the gateway stays up and another slave's
// transaction still arrives at once.
#include <fmt/format.h>

#include "faults/fault_fixture.h"

namespace halvoren::testing {
namespace {

// A JSON value that a hostile slave puts where the gateway expects a field.
struct Hostile {
  const char* name;
  std::string value;
};

std::vector<Hostile> HostileValues() {
  return {
      {"nesting 200000 deep", std::string(200000, '[') + std::string(200000, ']')},
      {"300 KB of quotes", "\"" + std::string(300000, '\'') + "\""},
      {"300 KB of dashes", "\"" + std::string(300000, '-') + "\""},
      {"300 KB of %s,",
       [] {
         std::string s = "\"";
         for (int i = 0; i < 100000; ++i) s += "%s,";
         return s + "\"";
       }()},
      {"invalid UTF-8", "\"\xff\xfe\xc0\x80 select \xed\xa0\x80\""},
      {"beyond double range", "1e400"},
      {"integer beyond 64 bits", "-123456789012345678901234567890"},
      {"lone surrogate", "\"\\ud800 where \\udfff\""},
  };
}

// Puts `v` into every field any command reads, SQL texts and their bound
// parameters included.
std::string EveryField(const std::string& v) {
  return fmt::format(
      R"({{"type":{0},"text":{0},"txid":{0},"request_id":{0},"thread_id":{0},"service_name":{0},)"
      R"("active_services":[{{"txid":{0},"Elapsed":{0},"client_address":{0},"service_hash":{0}}}],)"
      R"("gc_time":{0},"gc_count":{0},"gc_gen_time":[{0},{0}],"db_connection":[{0},{0}],)"
      R"("transaction":{{"txid":{0},"guid":{0},"client_address":{0},"elapsed":{0}}},)"
      R"("profiler":{{"txid":{0},"service_hash":{0},"profiles":[)"
      R"({{"type":16,"index":1,"parent_index":0,"name_hash":{0},"elapsed_time":{0}}},)"
      R"({{"type":48,"index":2,"parent_index":1,"query":{0},"format":"format","params":[{0},{0}],"host":{0}}},)"
      R"({{"type":48,"index":3,"parent_index":1,"query":{0},"format":"pyformat","params":{{"a":{0}}}}},)"
      R"({{"type":80,"index":4,"parent_index":1,"message":{0}}}]}}}})",
      v);
}

// The SQL text itself hostile, with matching parameters.
std::string HostileSql(const std::string& text) {
  return fmt::format(
      R"({{"transaction":{{"txid":5}},"profiler":{{"txid":5,"service_hash":1,"profiles":[)"
      R"({{"type":48,"index":1,"parent_index":0,"query":{0},"format":"format","params":[1,"x"]}},)"
      R"({{"type":48,"index":2,"parent_index":0,"query":{0},"format":"pyformat","params":{{"a":1}}}}]}}}})",
      text);
}

std::string EmptyEntries(int n) {
  std::string s = R"({"transaction":{"txid":6},"profiler":{"txid":6,"service_hash":1,"profiles":[)";
  for (int i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
  return s + "]}}";
}

const char* const kCommands[] = {"record_text",    "start_transaction", "active_detail",
                                 "active_service", "record_metric",     "end_transaction"};

TEST_F(FaultTest, HostileParametersOnEveryCommandLeaveTheGatewayServing) {
  StartAndWaitForSession();
  std::vector<std::pair<std::string, std::string>> params;  // (description, parameter)
  for (const Hostile& h : HostileValues()) {
    params.emplace_back(std::string(h.name) + " as the parameter", h.value);
    params.emplace_back(std::string(h.name) + " in every field", EveryField(h.value));
    if (h.value.front() == '"')
      params.emplace_back(std::string(h.name) + " as SQL", HostileSql(h.value));
  }
  params.emplace_back("100000 empty profile entries", EmptyEntries(100000));

  int64_t txid = 800000;
  int pid = 60000;
  for (const char* command : kCommands) {
    for (const auto& [description, param] : params) {
      SCOPED_TRACE(std::string(command) + " with " + description);
      SlaveClient hostile(gateway_->socket_path());
      ASSERT_TRUE(hostile.Handshake(++pid));
      hostile.Send(command, param);  // the gateway may let this slave go
    }
    ASSERT_TRUE(GatewayRunning()) << command << "\n" << gateway_->Log();
    EXPECT_TRUE(TransactionArrives(++txid)) << "after hostile " << command << "\n"
                                            << gateway_->Log();
  }
}

}  // namespace
}  // namespace halvoren::testing
