// Request codes and response statuses of the data server link. A request
// names its operation by a 16-bit category and an 8-bit method; a method
// number means something only together with its category.
#pragma once

#include <cstdint>

#include "protocol/layer.h"

namespace halvoren::protocol {

using CommandCategory = uint16_t;
using CommandMethod = uint8_t;
using ResponseStatus = uint8_t;

// Gateway to data server.
inline constexpr CommandCategory CommandSession = 1;
inline constexpr CommandMethod CommandMethodCreateSession = 1;

inline constexpr CommandCategory CommandAgentData = 722;
inline constexpr CommandMethod CommandMethodPutRecord = 1;
inline constexpr CommandMethod CommandMethodPutRawRecord = 2;

// Data server to gateway.
inline constexpr CommandCategory CommandAgentConfig = 120;
inline constexpr CommandMethod CommandMethodSetApplyPendingTargetGuidExtractionSetting = 71;
inline constexpr CommandMethod CommandMethodSetApplyPendingTargetUserIdExtractionSetting = 81;
inline constexpr CommandMethod CommandMethodSetAdvancedConfig = 102;
inline constexpr CommandMethod CommandMethodGetAgentOwnConf = 105;
inline constexpr CommandMethod CommandMethodSetPendingAdvanceConfig = 107;

inline constexpr CommandCategory CommandAgentInfo = 170;
inline constexpr CommandMethod CommandMethodIsPendingAdvancedAgentOptions = 30;

inline constexpr CommandCategory CommandAgentTextControl = 721;
inline constexpr CommandMethod CommandMethodResetTextRecord = 1;

inline constexpr CommandCategory CommandActiveService = 500;
inline constexpr CommandMethod CommandMethodDetail = 20;

inline constexpr ResponseStatus ResponseStatusOk = 1;
inline constexpr ResponseStatus ResponseStatusNoContent = 2;
inline constexpr ResponseStatus ResponseStatusBadRequest = 3;
inline constexpr ResponseStatus ResponseStatusInternalError = 4;

// The key under which a request handler is registered: category * 256 + method.
constexpr uint32_t RequestHandlerKey(CommandCategory category, CommandMethod method) {
  return static_cast<uint32_t>(category) * 256 + method;
}

}  // namespace halvoren::protocol
