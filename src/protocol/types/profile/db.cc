// The bound parameter's value and the raw forms of the SQL parameter
// records.
#include "protocol/types/profile/db.h"

#include "protocol/types/base/layout.h"

namespace halvoren::profile {

void BoundParam::SetStringValue(std::string_view text) {
  text_ = text;
  number_length_ = 0;
  ParamType = BoundParamStringType;
}

void BoundParam::SetNumericValue(double number) {
  text_ = {};
  number_length_ = static_cast<uint8_t>(FormatNumberText(number, number_));
  ParamType = BoundParamNumericType;
}

void BoundParam::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteLayout(out, [&](auto& s) { Layout(s); });
}

void InlineBoundParam::WriteRaw(wire::ByteBuffer& out) const {
  wire::WriteLayout(out, [&](auto& s) { LayoutOf(s, value); });
}

}  // namespace halvoren::profile
