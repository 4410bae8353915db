// Building wire values from a layout.
#include "protocol/types/base/value_sink.h"

#include <stdexcept>
#include <utility>

namespace halvoren::wire {

void ValueSink::StringJoined(std::span<const std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  Add(std::make_unique<wire::String>(std::move(text)));
}

void ValueSink::Absent() {
  if (open_.empty() || open_.back().pack == nullptr) {
    throw std::logic_error("layout: an absent element outside a Pack");
  }
  open_.back().pack->AddAbsent();
}

void ValueSink::Add(std::unique_ptr<NullableRawType> value) {
  if (open_.empty()) {
    extra_ = extra_ || result_ != nullptr;
    result_ = std::move(value);
  } else if (open_.back().pack != nullptr) {
    open_.back().pack->Add(std::move(value));
  } else if (open_.back().nullable->Data == nullptr) {
    open_.back().nullable->Data = std::move(value);
  } else {
    throw std::logic_error("layout: a Nullable holds more than one value");
  }
}

void ValueSink::Close(bool complete) {
  open_.pop_back();
  if (!complete) throw std::logic_error("layout: a container holds other than it announced");
}

std::unique_ptr<NullableRawType> ValueSink::Take() {
  if (result_ == nullptr || extra_) throw std::logic_error("layout: not exactly one value");
  return std::move(result_);
}

}  // namespace halvoren::wire
