// DataTypeId: the kind of a profile entry, sent as the first element of every
// entry. Ids without a content (DataEmpty, DataException, DataMethodParam,
// DataMethodReturn) belong to the id space, but no entry is built for them.
#pragma once

#include <cstdint>

#include "protocol/layer.h"

namespace halvoren::profile {

using DataTypeId = uint8_t;

inline constexpr DataTypeId DataEmpty = 0;
inline constexpr DataTypeId DataError = 1;
inline constexpr DataTypeId DataMethod = 16;
inline constexpr DataTypeId DataTxCall = 32;
inline constexpr DataTypeId DataSQLExec = 48;
inline constexpr DataTypeId DataSQLFetch = 64;
inline constexpr DataTypeId DataMessage = 80;
inline constexpr DataTypeId DataDBMessage = 96;
inline constexpr DataTypeId DataFile = 128;
inline constexpr DataTypeId DataSocket = 144;
inline constexpr DataTypeId DataException = 160;
inline constexpr DataTypeId DataMethodParam = 208;
inline constexpr DataTypeId DataMethodReturn = 224;

}  // namespace halvoren::profile
