// The scripted session whose figures the counter and metric suites check
// exactly: a handshake refused for its version, a slave that sends each
// known command once plus an over-sized and an unreadable record_text and
// one end_transaction, a data server request 500/20, and a reconnection.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/collector.h"
#include "support/gateway.h"
#include "support/sample_profile.h"
#include "support/slave_client.h"

namespace halvoren::testing {

// Plays the session on `gateway`, whose data server is `collector` and
// whose listening probe has been seen. Refuses pid 11 (version 2); pid 12 is
// left connected in `slave`. Returns once the reconnection's session is
// created. Call it within ASSERT_NO_FATAL_FAILURE.
inline void PlayCountedSession(Gateway& gateway, Collector& collector,
                               std::optional<SlaveClient>& slave) {
  using namespace std::chrono_literals;
  SlaveClient refused(gateway.socket_path());
  ASSERT_TRUE(refused.Handshake(11, /*version=*/2));
  ASSERT_TRUE(refused.WaitClosed());
  // The probe's refusal and this one.
  ASSERT_TRUE(gateway.WaitForMessage("slave occur error in handshake", 10s, 2));

  slave.emplace(gateway.socket_path());
  ASSERT_TRUE(slave->Handshake(12));
  ASSERT_TRUE(gateway.WaitForMessage("slave connected(pid: 12)"));
  ASSERT_TRUE(slave->Send("record_text", R"({"type":4,"text":"GET /a"})"));
  ASSERT_TRUE(slave->Send("record_text", R"({"type":4,"text":")" + std::string(9000, 'x') + "\"}"));
  ASSERT_TRUE(slave->Send("record_text", "not json"));
  ASSERT_TRUE(slave->Send("start_transaction", "{}"));
  ASSERT_TRUE(slave->Send("active_service", R"({"active_services":[]})"));
  ASSERT_TRUE(slave->Send("record_metric",
                          R"({"gc_time":1,"gc_count":2,"gc_gen_time":[1],"db_connection":[3,1]})"));
  ASSERT_TRUE(slave->Send("end_transaction", SampleEndTransaction(77)));
  ASSERT_TRUE(collector.WaitFor(IsRecord("transaction")));

  collector.Command("request 500 20 txid 42");
  ASSERT_TRUE(collector.WaitFor(IsEvent("sent")));
  // The reporting loops meet the broken link and reconnect once.
  collector.Command("close");
  ASSERT_TRUE(gateway.WaitForMessage("data server session created", 20s, 2)) << gateway.Log();
}

}  // namespace halvoren::testing
