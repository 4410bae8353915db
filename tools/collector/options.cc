#include "collector/options.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "collector/json_writer.h"

namespace halvoren::collector {
namespace {

template <typename T>
bool ParseInteger(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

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

std::optional<std::string> ParseOptions(int argc, const char* const argv[], Options& options) {
  bool result_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    std::string_view name = word;
    std::optional<std::string_view> inline_value;
    if (auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
    }
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < argc) return std::string_view(argv[++i]);
      return std::nullopt;
    };
    auto flag = [&]() -> std::optional<std::string> {
      if (inline_value) return fmt::format("{} takes no argument", name);
      return std::nullopt;
    };
    auto missing = [&] { return fmt::format("{} needs an argument", name); };

    if (name == "--host") {
      auto v = value();
      if (!v) return missing();
      options.host = std::string(*v);
    } else if (name == "--port") {
      auto v = value();
      if (!v) return missing();
      if (!ParseInteger(*v, options.port)) return fmt::format("bad port: {}", *v);
    } else if (name == "--port-file") {
      auto v = value();
      if (!v) return missing();
      options.port_file = std::string(*v);
    } else if (name == "--result") {
      auto v = value();
      if (!v) return missing();
      options.answer.result = std::string(*v);
      result_given = true;
    } else if (name == "--refuse") {
      auto v = value();
      if (!v) return missing();
      options.answer.reason = std::string(*v);
    } else if (name == "--assign-id") {
      auto v = value();
      if (!v) return missing();
      int16_t id = 0;
      if (!ParseInteger(*v, id)) return fmt::format("bad instance id: {}", *v);
      options.answer.assigned_instance_id = id;
    } else if (name == "--session-status") {
      auto v = value();
      if (!v) return missing();
      if (!ParseInteger(*v, options.session_status)) return fmt::format("bad status: {}", *v);
    } else if (name == "--session-value") {
      auto v = value();
      if (!v) return missing();
      std::vector<uint8_t> bytes;
      if (!ParseHex(*v, bytes)) return fmt::format("bad hex: {}", *v);
      options.session_value = std::move(bytes);
    } else if (name == "--no-answer") {
      if (auto e = flag()) return e;
      options.answer_session = false;
    } else if (name == "--close-after-session") {
      if (auto e = flag()) return e;
      options.close_after_session = true;
    } else if (name == "--no-preface") {
      if (auto e = flag()) return e;
      options.preface = PrefaceMode::kNone;
    } else if (name == "--bad-preface") {
      if (auto e = flag()) return e;
      options.preface = PrefaceMode::kBad;
    } else if (name == "--once") {
      if (auto e = flag()) return e;
      options.once = true;
    } else if (name == "--help" || name == "-h") {
      options.help = true;
    } else {
      return fmt::format("unknown option: {}", word);
    }
  }
  // --refuse answers FAIL unless --result names another text.
  if (options.answer.reason && !result_given) options.answer.result = "FAIL";
  return std::nullopt;
}

}  // namespace halvoren::collector
