// Command-line options of halvoren-collector, the local data server used by
// the demo and the integration tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collector/frames.h"

namespace halvoren::collector {

enum class PrefaceMode : uint8_t {
  kNormal,  // send the preface and check the echo
  kNone,    // send nothing (the gateway waits for the preface)
  kBad,     // send "halvoren5protocol" (the gateway must refuse it)
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string port_file;
  PrefaceMode preface = PrefaceMode::kNormal;
  SessionAnswer answer;
  uint8_t session_status = kStatusOk;
  // Answer the session request with these value bytes instead of the Map.
  std::optional<std::vector<uint8_t>> session_value;
  bool answer_session = true;
  bool close_after_session = false;
  bool once = false;
  // Once the session is answered, only count the transaction records and
  // print the count after each read that found some (see
  // transaction_counter.h), instead of printing every frame.
  bool count_transactions = false;
  // With count_transactions: each count line also lists the txids of the
  // transaction records read since the last line.
  bool transaction_ids = false;
  bool help = false;
  // TLS: the server's certificate (PEM, its chain may follow) and key; both
  // or neither. With a client CA, a client certificate signed by it is
  // required.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
};

// The usage text printed by --help.
const char* Usage();

// Parses argv[1..]. Returns the error text for an unknown option or a bad or
// missing argument. Options take their argument as the next word or after
// "=" ("--port 9000", "--port=9000").
std::optional<std::string> ParseOptions(int argc, const char* const argv[], Options& options);

}  // namespace halvoren::collector
