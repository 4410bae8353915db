// Session record: construction and its layout written.
#include "protocol/types/session.h"

#include <limits.h>
#include <unistd.h>

#include <utility>

#include "protocol/types/base/layout.h"

namespace halvoren::records {

// Fills a session record from the caller's values and writes it through its layout; the host name
// alone is asked of the system, anew for each session.
std::string LocalHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Offering one byte less than the buffer holds leaves its last zero untouched, so a name cut
  // without a terminator still ends there.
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
  wire::WriteLayout(out, [this](auto& s) { Layout(s); });
}

}  // namespace halvoren::records
