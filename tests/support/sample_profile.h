// A typical "end_transaction" parameter of a web request: a transaction
// summary and a 40-entry call profile (12 method calls, 8 SQL executions
// with their fetches, 3 external calls, messages, files, sockets and an
// error), about 9 KB of JSON. Shared by the profile tests and benchmarks.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace halvoren::testing {

// The whole parameter: {"transaction":{...},"profiler":{"txid":..,
// "service_hash":..,"profiles":[...]}}. Deterministic for a given `seed`.
inline std::string SampleEndTransaction(int64_t seed = 1) {
  // Indexed together with kFormats and kParams by the first loop below, so the three tables must
  // keep the same length and order. The text goes between JSON quotes unescaped: a query may hold
  // single quotes, but not a double quote or a backslash.
  static constexpr const char* kQueries[] = {
      "SELECT u.id, u.name, u.email, u.created_at FROM users u WHERE u.id = %s AND u.status = "
      "'active' LIMIT 1",
      "SELECT o.id, o.total, o.currency FROM orders o WHERE o.user_id = %(user_id)s AND "
      "o.created_at "
      "> %(since)s ORDER BY o.created_at DESC LIMIT 20",
      "UPDATE sessions SET last_seen = %s, hits = hits + 1 WHERE session_key = %s",
      "SELECT p.id, p.title, p.price FROM products p JOIN order_items i ON i.product_id = p.id "
      "WHERE i.order_id IN (101, 102, 103) AND p.visible = 1",
      "INSERT INTO audit_log (user_id, action, detail, created_at) VALUES (%(user_id)s, "
      "%(action)s, %(detail)s, %(at)s)",
      "SELECT COUNT(*) FROM notifications WHERE user_id = %s AND read = 0 AND kind <> 'digest'",
      "/* cache miss */ SELECT c.key, c.value FROM settings c WHERE c.scope = 'global' AND c.key "
      "= %s",
      "DELETE FROM carts WHERE updated_at < %s AND user_id = %s",
  };
  // Follows the placeholders of the query at the same index: "format" for %s, "pyformat" for
  // %(name)s.
  static constexpr const char* kFormats[] = {"format",   "pyformat", "format", "format",
                                             "pyformat", "format",   "format", "format"};
  // Each entry is a complete JSON array or object, inserted without quotes around it.
  static constexpr const char* kParams[] = {
      R"([4211, "x"])",
      R"({"user_id": 4211, "since": "2024-01-01T00:00:00"})",
      R"([1718000000.25, "9f8e7d6c5b4a39281706f5e4d3c2b1a0"])",
      "[]",
      R"({"user_id": 4211, "action": "checkout", "detail": "cart 77 with 3 items", "at": 1718000000})",
      "[4211]",
      R"(["feature.flags"])",
      R"([1717990000, 4211])",
  };

  std::string profiles;
  int64_t index = 0;
  // The seed shifts every start time, and each entry adds 3: with seed 1, the first entry starts
  // at 1718000000004 and the fortieth at 1718000000121.
  int64_t time = 1718000000000 + seed;
  // Numbers the next entry and returns its common fields as an object left open: the caller
  // appends its own fields and the closing brace. Each call advances `index` and `time`, so the
  // order of the calls decides the numbering.
  auto header = [&](int type, int64_t parent, int64_t elapsed) {
    ++index;
    time += 3;
    return fmt::format(
        R"({{"type":{},"index":{},"parent_index":{},"start_time":{},"start_cpu":{},"elapsed_time":{},"elapsed_cpu":{})",
        type, index, parent, time, time / 7, elapsed, elapsed / 3);
  };
  // Puts the comma before every entry but the first, so the list has no trailing comma.
  auto add = [&](const std::string& entry) {
    if (!profiles.empty()) profiles += ",";
    profiles += entry;
  };

  // Each pass adds a method call, a query and a fetch, the latter two being children of the method
  // call. The first pass numbers them 1, 2 and 3, the second 4, 5 and 6.
  for (int i = 0; i < 8; ++i) {
    add(header(16, 1, 400 + i) +
        fmt::format(R"(,"name_hash":{},"error_hash":0}})", -1234567890123 + i * 7919));
    // `index` is copied as the argument before header() increments it, so it still names the
    // method call just added.
    add(header(48, index, 120 + i) +
        fmt::format(
            R"(,"query":"{}","format":"{}","params":{},"db":24,"host":"db-primary.internal","port":3306,"method":{},"error_hash":0}})",
            kQueries[i], kFormats[i], kParams[i], i % 3));
    // By now `index` is the query's number, so index - 1 is the method call again: in the second
    // pass, 5 - 1 = 4.
    add(header(64, index - 1, 15 + i) + fmt::format(R"(,"count":{}}})", 10 * i + 1));
  }
  for (int i = 0; i < 4; ++i) {
    add(header(16, 1, 90 + i) + fmt::format(R"(,"name_hash":{},"error_hash":0}})", 987654321 + i));
  }
  // Parent 2 is the first query entry and parent 1 the first method call. These fixed numbers,
  // here and below, depend on the first loop running first.
  for (int i = 0; i < 3; ++i) {
    add(header(32, 2, 2500 + i) +
        fmt::format(
            R"(,"protocol":18,"host":"payments.example.com","port":443,"text_hash":{},"desc_hash":{},"error_hash":0}})",
            55555 + i, -77777 - i));
  }
  // The message contains )" and would end a plain raw string early, hence the j delimiter. Outside
  // fmt::format a single closing brace is written, not a doubled one.
  add(header(80, 1, 0) + R"j(,"message":"cache warmed in 12 ms (3 keys)"})j");
  add(header(80, 1, 0) + R"(,"message":"user 4211 checkout started"})");
  add(header(96, 2, 1) +
      R"(,"message":"Warning: Data truncated for column 'detail'","message_type":2})");
  add(header(96, 2, 1) + R"(,"message":"deadlock retry 1","message_type":1})");
  add(header(128, 1, 4) + R"(,"name":"/srv/app/templates/checkout.html","mode":1})");
  add(header(128, 1, 2) + R"(,"name":"/var/log/app/audit.log","mode":2})");
  add(header(144, 1, 30) + R"(,"host":"10.0.3.17","port":6379,"local_port":51234})");
  add(header(144, 1, 31) + R"(,"host":"10.0.3.18","port":11211,"local_port":51240})");
  add(header(1, 1, 0) + R"(,"error_type":3,"error_hash":-4242424242})");

  // The summary figures are literals, not sums over the entries, so a change to the loops must be
  // carried over by hand: the external call time 7503 is 2500 + 2501 + 2502. Both txid fields take
  // the seed, and end_time is the start time of the last entry.
  return fmt::format(
      R"({{"transaction":{{"txid":{},"elapsed":5230,"elapsed_cpu":1800,"end_time":{},"sql_count":8,"sql_time":1020,"fetch_count":8,"fetch_time":150,"external_call_count":3,"external_call_time":7503,"client_address":"192.168.10.20","wmonid":7,"user_hash":-99887766,"service_hash":123456789,"guid":"5f0c2a9e-8d41-4b7a-9c3e-2a1b0c9d8e7f","browser_info_hash":4455,"error_code":0}},)"
      R"("profiler":{{"txid":{},"service_hash":123456789,"profiles":[{}]}}}})",
      seed, time, seed, profiles);
}

// `json` as Python's json.dumps writes it by default, as the agent sends
// it: a space after every ',' and ':' outside strings.
inline std::string WithPythonSeparators(const std::string& json) {
  // Copies each character and tracks whether it lies inside a string, so {"a":[1,2]} becomes {"a":
  // [1, 2]} while commas and colons in SQL text or messages stay as they are.
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  bool in_string = false;
  bool escaped = false;
  for (const char c : json) {
    out += c;
    if (in_string) {
      // The character after a backslash never ends the string: \" stays inside it, while in \\"
      // the second backslash is the escaped one and the quote closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      out += ' ';
    }
  }
  return out;
}

}  // namespace halvoren::testing
