// Session record: construction and its Map encoding.
#include "protocol/types/session.h"

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "protocol/types/base/scalars.h"
#include "protocol/types/base/texts.h"

namespace halvoren::records {
namespace {

// Lends a value that the session owns to the Map it writes, without copying.
class Borrowed final : public wire::Type {
 public:
  explicit Borrowed(const wire::Type& value) : value_(value) {}
  wire::TypeCode Code() const override { return value_.Code(); }
  void Write(wire::ByteBuffer& out) const override { value_.Write(out); }

 private:
  const wire::Type& value_;
};

wire::TypePtr Text(const std::string& text) { return std::make_unique<wire::String>(text); }

}  // namespace

std::string LocalHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

Session NewSession(int16_t sid, int16_t inst_id, std::string name, std::string arch,
                   std::string os_name, std::string version, std::string agent_local_ip_address,
                   std::string conf_file_path, int16_t process, std::string inst_name) {
  Session s;
  s.sid = sid;
  s.instId = inst_id;
  s.name = std::move(name);
  s.arch = std::move(arch);
  s.os = std::move(os_name);
  s.version = std::move(version);
  s.agentLocalIpAddress = std::move(agent_local_ip_address);
  s.confFilePath = std::move(conf_file_path);
  s.process = process;
  s.hostName = LocalHostName();
  s.instName = std::move(inst_name);
  return s;
}

void Session::Write(wire::ByteBuffer& out) const {
  constexpr uint8_t kLanguageTypePython = 3;
  wire::Map m;
  m.Set("sid", std::make_unique<wire::Int16>(sid));
  m.Set("inst_id", std::make_unique<wire::Int16>(instId));
  m.Set("desc", Text(desc));
  m.Set("name", Text(name));
  m.Set("arch", Text(arch));
  m.Set("os", Text(os));
  m.Set("language_type", std::make_unique<wire::Byte>(kLanguageTypePython));
  m.Set("proc", std::make_unique<wire::Int16>(process));
  m.Set("version", Text(version));
  m.Set("defaultConfigMap", std::make_unique<Borrowed>(defaultConfigMap));
  m.Set("confFilePath", Text(confFilePath));
  m.Set("hostName", Text(hostName));
  m.Set("inst_name", Text(instName));
  m.Set("agentLocalIpAddress", std::make_unique<wire::SmallString>(agentLocalIpAddress));
  m.Set("agentProcessKey", Text(agentProcessKey));
  m.Write(out);
}

}  // namespace halvoren::records
