/*
 * Turns the command line into an Options value. Each option is a row in a constant table holding
 * its name, whether it takes an argument and a function that stores its effect. ParseOptions
 * splits each word, finds the row, settles where the argument comes from and calls that function.
 * Rules that span several options are checked after the last word, so options may come in any
 * order.
 */
#include "collector/options.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "collector/json_writer.h"

namespace halvoren::collector {
namespace {

// Accepts the text only if the whole of it is one decimal number that fits T: "80x", "+80", " 80"
// and empty text fail, and so does 65536 for a uint16_t. With trailing text `out` has already been
// set when false is returned, so use it only on true.
template <typename T>
bool ParseInteger(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// What the options parsed so far have set.
struct Parsed {
  Options& options;
  // Records that --result was given, because the stored text cannot tell an explicit "OK" from the
  // default. Without it, "--refuse X --result OK" would end up as FAIL.
  bool result_given = false;
};

// An option's effect, given its argument (empty for a flag); returns the
// error text of a bad argument.
using ApplyOption = std::optional<std::string> (*)(std::string_view value, Parsed& parsed);

// `apply` relies on ParseOptions having compared `takes_argument` with what was typed, so the
// functions of flags can ignore their value.
struct OptionSpec {
  std::string_view name;
  bool takes_argument;
  ApplyOption apply;
};

// A typed constant rather than std::nullopt, so that every return in a lambda below has the same
// type, std::optional<std::string>; mixed types would stop the return type from being deduced.
constexpr std::optional<std::string> kAccepted;

// The lambdas capture nothing, which lets them convert to plain function pointers in a constexpr
// table. Row order has no effect, since names are matched exactly. A new option needs a row here
// and a line in Usage(); --help has no row because ParseOptions handles it before the lookup.
constexpr OptionSpec kOptionSpecs[] = {
    {"--host", true,
     [](std::string_view v, Parsed& p) {
       p.options.host = std::string(v);
       return kAccepted;
     }},
    {"--port", true,
     [](std::string_view v, Parsed& p) {
       if (!ParseInteger(v, p.options.port)) return std::optional(fmt::format("bad port: {}", v));
       return kAccepted;
     }},
    {"--port-file", true,
     [](std::string_view v, Parsed& p) {
       p.options.port_file = std::string(v);
       return kAccepted;
     }},
    {"--result", true,
     [](std::string_view v, Parsed& p) {
       p.options.answer.result = std::string(v);
       p.result_given = true;
       return kAccepted;
     }},
    {"--refuse", true,
     [](std::string_view v, Parsed& p) {
       // Stores only the reason. Whether the result becomes FAIL is decided after the loop, when
       // it is known if --result was given too.
       p.options.answer.reason = std::string(v);
       return kAccepted;
     }},
    {"--assign-id", true,
     [](std::string_view v, Parsed& p) {
       // The type sets the accepted range, -32768 to 32767, and the local keeps a bad argument
       // from touching the answer.
       int16_t id = 0;
       if (!ParseInteger(v, id)) return std::optional(fmt::format("bad instance id: {}", v));
       p.options.answer.assigned_instance_id = id;
       return kAccepted;
     }},
    {"--session-status", true,
     [](std::string_view v, Parsed& p) {
       if (!ParseInteger(v, p.options.session_status)) {
         return std::optional(fmt::format("bad status: {}", v));
       }
       return kAccepted;
     }},
    {"--session-value", true,
     [](std::string_view v, Parsed& p) {
       // Parsed into a local so that a failed parse leaves the option unset. An empty argument is
       // valid and stores an empty value, which differs from no value at all.
       std::vector<uint8_t> bytes;
       if (!ParseHex(v, bytes)) return std::optional(fmt::format("bad hex: {}", v));
       p.options.session_value = std::move(bytes);
       return kAccepted;
     }},
    {"--no-answer", false,
     [](std::string_view, Parsed& p) {
       p.options.answer_session = false;
       return kAccepted;
     }},
    {"--close-after-session", false,
     [](std::string_view, Parsed& p) {
       p.options.close_after_session = true;
       return kAccepted;
     }},
    {"--no-preface", false,
     [](std::string_view, Parsed& p) {
       // Shares one field with --bad-preface, so the later of the two on the command line wins.
       p.options.preface = PrefaceMode::kNone;
       return kAccepted;
     }},
    {"--bad-preface", false,
     [](std::string_view, Parsed& p) {
       p.options.preface = PrefaceMode::kBad;
       return kAccepted;
     }},
    {"--tls-cert", true,
     [](std::string_view v, Parsed& p) {
       p.options.tls_cert = std::string(v);
       return kAccepted;
     }},
    {"--tls-key", true,
     [](std::string_view v, Parsed& p) {
       p.options.tls_key = std::string(v);
       return kAccepted;
     }},
    {"--tls-client-ca", true,
     [](std::string_view v, Parsed& p) {
       p.options.tls_client_ca = std::string(v);
       return kAccepted;
     }},
    {"--count-transactions", false,
     [](std::string_view, Parsed& p) {
       p.options.count_transactions = true;
       return kAccepted;
     }},
    {"--transaction-ids", false,
     [](std::string_view, Parsed& p) {
       // Switches counting on as well, because the ids are listed in the count lines; the option
       // therefore works alone.
       p.options.count_transactions = true;
       p.options.transaction_ids = true;
       return kAccepted;
     }},
    {"--once", false,
     [](std::string_view, Parsed& p) {
       p.options.once = true;
       return kAccepted;
     }},
};

// Expects the name without any "=value" part. The pointer leads into the constant table, so it
// stays valid for the whole run.
const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : kOptionSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

// The text is written by hand, not generated from the table, so a changed option or default has to
// be changed here too.
const char* Usage() {
  return R"(usage: halvoren-collector [options]
A local data server for the gateway: prints every frame it receives as one
JSON line on standard output and answers the session request.

  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               port to listen on (default 0: any free port)
  --port-file PATH       write the bound port there once listening
  --result TEXT          "result" of the session answer (default OK)
  --refuse REASON        answer the session with result FAIL and this reason
  --assign-id N          add "assignedInstanceId" Int16 N to the session answer
  --session-status N     status of the session answer (default 1)
  --session-value HEX    typed value bytes of the session answer, as they are
  --no-answer            do not answer the session request
  --close-after-session  close the connection once the session is answered
  --no-preface           send no preface
  --bad-preface          send "halvoren5protocol" as the preface
  --tls-cert PATH        serve TLS with this certificate (PEM, chain may follow)
  --tls-key PATH         the certificate's private key (PEM)
  --tls-client-ca PATH   require a client certificate signed by this CA
  --count-transactions   once the session is answered, print no frames: count
                         the transaction records and print the count so far
                         after each read that found some, as
                         {"event":"transactions","count":N} (for load runs)
  --transaction-ids      --count-transactions, and each line also lists the
                         txids read since the last:
                         {"event":"transactions","count":N,"txids":[...]}
  --once                 exit when the first connection ends
  --help                 this text

Commands on standard input, one per line, for the current connection:
  request CAT METHOD [txid N | hex HEX]   send a request (value Null, a Map
                                          {"txid": Int64 N}, or typed bytes)
  raw HEX                                 send bytes as they are
  close                                   close the current connection
  quit                                    exit
)";
}

// Options are stored as they are read, so after an error `options` may hold the effects of earlier
// words. When an option is repeated, the last one wins.
std::optional<std::string> ParseOptions(int argc, const char* const argv[], Options& options) {
  Parsed parsed{options};
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    std::string_view name = word;
    std::string_view value;
    bool inline_value = false;
    // Splits at the first "=" only, so "--result=a=b" passes "a=b". Words that do not start with
    // "--" are left whole.
    if (auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
      inline_value = true;
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      // Parsing goes on after --help, so a bad word later on the line is still reported as an
      // error.
      continue;
    }
    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) return fmt::format("unknown option: {}", word);
    // "--port=" counts as an argument given, though an empty one, and is left for the option's own
    // function to judge.
    if (spec->takes_argument && !inline_value) {
      if (i + 1 >= argc) return fmt::format("{} needs an argument", name);
      // The next word is taken as it stands, even with a leading dash, so "--assign-id -5" works.
      // Advancing `i` keeps it from being parsed as an option.
      value = argv[++i];
    } else if (!spec->takes_argument && inline_value) {
      return fmt::format("{} takes no argument", name);
    }
    if (auto error = spec->apply(value, parsed)) return error;
  }
  // --refuse answers FAIL unless --result names another text.
  if (options.answer.reason && !parsed.result_given) options.answer.result = "FAIL";
  // The two tests differ only when exactly one path is set; an empty path counts as not given.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return "--tls-cert and --tls-key go together";
  }
  // The check above has ensured that the key is present whenever the certificate is, so testing
  // the certificate is enough.
  if (!options.tls_client_ca.empty() && options.tls_cert.empty()) {
    return "--tls-client-ca needs --tls-cert and --tls-key";
  }
  return std::nullopt;
}

}  // namespace halvoren::collector
