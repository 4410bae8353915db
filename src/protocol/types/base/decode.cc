// Lenient decoding of the typed form, bounded against hostile declarations.
#include "protocol/types/base/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/texts.h"
#include "utils/failure.h"

namespace halvoren::wire {

namespace {

// One Decode call: the input, what is left of the padding budget, and the
// current List/Map nesting depth.
class Decoder {
 public:
  explicit Decoder(ByteBuffer& in) : in_(in) {}

  TypePtr Value() {
    uint8_t code = in_.ReadU8();  // 0 when the input is empty
    Count();                      // absent values too: a List of them still costs a slot each
    switch (code) {
      case 0x00:
        return nullptr;
      case 0x01:
        return std::make_unique<Byte>(in_.ReadU8());
      case 0x02:
        return std::make_unique<Int16>(static_cast<int16_t>(in_.ReadU16()));
      case 0x03:
        return std::make_unique<Int>(static_cast<int32_t>(in_.ReadU32()));
      case 0x04:
        return std::make_unique<Int64>(static_cast<int64_t>(in_.ReadU64()));
      case 0x11:
        return std::make_unique<TinyString>(Text(in_.ReadU8()));
      case 0x12:
        return std::make_unique<SmallString>(Text(in_.ReadU16()));
      case 0x13:
        return std::make_unique<String>(Text(in_.ReadU32()));
      case 0x2C:
        return ReadStrings();
      case 0x31:
        return ReadList();
      case 0x32:
        return ReadMap();
      default:
        LogAndThrow(fmt::format("error to decode tavix protocol packet (type: {})", code));
    }
  }

 private:
  // A text of `length` bytes: what the input holds, then zero padding paid
  // from the budget.
  std::string Text(size_t length) {
    auto bytes = in_.Take(length);
    size_t padding = std::min(length - bytes.size(), budget_);
    budget_ -= padding;
    std::string text;
    text.reserve(bytes.size() + padding);
    text.assign(bytes.begin(), bytes.end());
    text.append(padding, '\0');
    return text;
  }

  // Whether another element of a container may be read. Elements backed by
  // input are free (each consumes at least one byte); the others cost one
  // unit of the budget.
  bool NextElement() {
    if (!in_.Empty()) return true;
    if (budget_ == 0) return false;
    --budget_;
    return true;
  }

  // Capacity to reserve for `count` declared elements: never more than the
  // bytes left, since each backed element consumes at least one byte, nor
  // more than the values still allowed.
  size_t Capacity(size_t count) const {
    return std::min(
        {count, in_.Remaining(), kDecodeMaxValues - std::min(values_, kDecodeMaxValues)});
  }

  // Counts one value built; raises past kDecodeMaxValues.
  void Count() {
    if (++values_ > kDecodeMaxValues) {
      LogAndThrow("error to decode tavix protocol packet (too many values)");
    }
  }

  void Enter() {
    if (++depth_ > kDecodeMaxDepth) {
      LogAndThrow("error to decode tavix protocol packet (nesting too deep)");
    }
  }
  void Leave() { --depth_; }

  TypePtr ReadStrings() {
    size_t count = in_.ReadU16();
    auto strings = std::make_unique<Strings>();
    strings->Data.reserve(Capacity(count));
    for (size_t i = 0; i < count && NextElement(); ++i) {
      Count();
      strings->Data.push_back(Text(in_.ReadU16()));
    }
    return strings;
  }

  TypePtr ReadList() {
    Enter();
    size_t count = in_.ReadU32();
    auto list = std::make_unique<List>();
    list->Data.reserve(Capacity(count));
    for (size_t i = 0; i < count && NextElement(); ++i) list->Data.push_back(Value());
    Leave();
    return list;
  }

  TypePtr ReadMap() {
    Enter();
    size_t count = in_.ReadU32();
    auto map = std::make_unique<Map>();
    // Index of each key's entry, so that duplicate keys replace in constant
    // time however many entries a hostile payload declares.
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < count && NextElement(); ++i) {
      Count();
      std::string key = Text(in_.ReadU8());
      TypePtr value = Value();
      auto [it, inserted] = index.try_emplace(key, map->Data.size());
      if (inserted) {
        map->Data.emplace_back(std::move(key), std::move(value));
      } else {
        map->Data[it->second].second = std::move(value);
      }
    }
    Leave();
    return map;
  }

  ByteBuffer& in_;
  size_t budget_ = kDecodePaddingBudget;
  int depth_ = 0;
  size_t values_ = 0;
};

}  // namespace

TypePtr Decode(ByteBuffer& in) { return Decoder(in).Value(); }

}  // namespace halvoren::wire
