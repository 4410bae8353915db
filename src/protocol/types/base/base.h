// Umbrella header for the wire values.
#pragma once

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/decode.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"
#include "protocol/types/base/type.h"
