// Session: the gateway's identity card, sent as the parameter of the session
// request that opens every data server connection. Written through its
// layout (layout.h) as a keyed Map, so the data server finds each item by its
// key.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/layer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/type.h"

namespace halvoren::records {

class Session final : public wire::Type {
 public:
  int16_t sid = 0;     // domain id
  int16_t instId = 0;  // instance id
  std::string name;    // instance name
  std::string arch;
  std::string os;
  std::string version;  // agent version
  std::string agentLocalIpAddress;
  std::string confFilePath;
  wire::Map defaultConfigMap;   // no entries
  std::string desc;             // empty
  int16_t process = 0;          // number of processors
  std::string hostName;         // empty when the system does not supply it
  std::string instName;         // same text as name
  std::string agentProcessKey;  // empty

  // The typed form of a Map of fifteen entries:
  //   "sid", "inst_id", "proc"  Int16;   "language_type"  Byte 3;
  //   "defaultConfigMap"        Map;     "agentLocalIpAddress"  SmallString;
  //   "desc", "name", "arch", "os", "version", "confFilePath", "hostName",
  //   "inst_name", "agentProcessKey"  String.
  // REQUIRES: defaultConfigMap has no entries (NewSession makes it so and
  // nothing fills it): the layout writes it as a Map without entries.
  template <typename Sink>
  void Layout(Sink& s) const {
    constexpr uint8_t kLanguageTypePython = 3;
    s.Map(15, [&] {
      s.Key("sid");
      s.TypedInt16(sid);
      s.Key("inst_id");
      s.TypedInt16(instId);
      s.Key("desc");
      s.TypedString(desc);
      s.Key("name");
      s.TypedString(name);
      s.Key("arch");
      s.TypedString(arch);
      s.Key("os");
      s.TypedString(os);
      s.Key("language_type");
      s.TypedByte(kLanguageTypePython);
      s.Key("proc");
      s.TypedInt16(process);
      s.Key("version");
      s.TypedString(version);
      s.Key("defaultConfigMap");
      s.Map(0, [] {});
      s.Key("confFilePath");
      s.TypedString(confFilePath);
      s.Key("hostName");
      s.TypedString(hostName);
      s.Key("inst_name");
      s.TypedString(instName);
      s.Key("agentLocalIpAddress");
      s.SmallString(agentLocalIpAddress);
      s.Key("agentProcessKey");
      s.TypedString(agentProcessKey);
    });
  }
  wire::TypeCode Code() const override { return wire::TypeCode::kMap; }
  void Write(wire::ByteBuffer& out) const override;
};

// The host's name; empty when the system does not supply it.
std::string LocalHostName();

// A session with every field from its argument of the same name (os_name goes
// to os), hostName from LocalHostName(), an empty defaultConfigMap and empty
// desc and agentProcessKey.
Session NewSession(int16_t sid, int16_t inst_id, std::string name, std::string arch,
                   std::string os_name, std::string version, std::string agent_local_ip_address,
                   std::string conf_file_path, int16_t process, std::string inst_name);

}  // namespace halvoren::records
