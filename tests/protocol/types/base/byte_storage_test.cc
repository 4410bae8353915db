// ByteStorage: growth keeps the bytes written, appends and inserts of its
// own bytes survive a reallocation, copies are deep and moves leave the
// source empty. Checked against a byte vector doing the same steps.
#include "protocol/types/base/byte_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halvoren::wire {
namespace {

// Two pointers in braces pick the vector's iterator-range constructor, so this copies size() bytes
// out; an empty storage gives an empty vector.
std::vector<uint8_t> Of(const ByteStorage& s) { return {s.data(), s.data() + s.size()}; }

// Values wrap at 256: Counting(300) runs 1 to 255, then 0, then 1 to 44. Runs of up to 256 bytes
// hold no repeats, so a shifted byte shows.
std::vector<uint8_t> Counting(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Each case runs the same steps on a ByteStorage and on a byte vector.
TEST(WireByteStorage, StepsMatchAByteVector) {
  // Both functions start from an empty container and must describe the same steps; a change to one
  // side needs the same change on the other.
  struct Case {
    std::string name;
    std::function<void(ByteStorage&)> storage;
    std::function<void(std::vector<uint8_t>&)> vector;
  };
  // bytes[i] is i + 1. The lambdas below hold it by reference, so it has to outlive cases.
  const std::vector<uint8_t> bytes = Counting(100);
  const std::vector<Case> cases = {
      {"push_back through several growths",
       [](ByteStorage& s) {
         for (int i = 0; i < 1000; ++i) s.push_back(static_cast<uint8_t>(i));
       },
       [](std::vector<uint8_t>& v) {
         for (int i = 0; i < 1000; ++i) v.push_back(static_cast<uint8_t>(i));
       }},
      {"append, grow, cut and append again",
       [&](ByteStorage& s) {
         s.append(bytes.data(), 10);
         s.resize(5000);
         // resize(5000) is given no fill value, so the test sets the 4990 new bytes itself. The
         // cut to 12 leaves 1 to 10 and two sevens, and the last append must start at offset 12.
         std::fill(s.data() + 10, s.data() + 5000, uint8_t{7});
         s.resize(12);
         s.append(bytes.data(), bytes.size());
       },
       [&](std::vector<uint8_t>& v) {
         v.insert(v.end(), bytes.begin(), bytes.begin() + 10);
         v.resize(5000, 7);
         v.resize(12);
         v.insert(v.end(), bytes.begin(), bytes.end());
       }},
      {"append of its own bytes while growing",
       [&](ByteStorage& s) {
         s.append(bytes.data(), bytes.size());
         // Six doublings take 100 bytes to 6400. The source pointer is into s itself, so a
         // reallocation must not release the old bytes before they are copied.
         for (int i = 0; i < 6; ++i) s.append(s.data(), s.size());
       },
       [&](std::vector<uint8_t>& v) {
         v.insert(v.end(), bytes.begin(), bytes.end());
         for (int i = 0; i < 6; ++i) {
           const std::vector<uint8_t> copy = v;
           v.insert(v.end(), copy.begin(), copy.end());
         }
       }},
      {"insert at the front, middle and end",
       [&](ByteStorage& s) {
         s.append(bytes.data(), 50);
         s.insert(0, std::span(bytes).subspan(60, 3));
         // Positions count the bytes already inserted: the size goes 50, 53, 83, and the insert at
         // size() acts as an append and reaches 93.
         s.insert(20, std::span(bytes).subspan(70, 200 - 170));
         s.insert(s.size(), std::span(bytes).subspan(90, 10));
       },
       [&](std::vector<uint8_t>& v) {
         v.insert(v.end(), bytes.begin(), bytes.begin() + 50);
         v.insert(v.begin(), bytes.begin() + 60, bytes.begin() + 63);
         v.insert(v.begin() + 20, bytes.begin() + 70, bytes.begin() + 100);
         v.insert(v.end(), bytes.begin() + 90, bytes.begin() + 100);
       }},
      {"insert of its own bytes",
       [&](ByteStorage& s) {
         s.append(bytes.data(), 40);
         // The 20 source bytes lie after offset 5, so opening the gap moves them even without a
         // reallocation; the values inserted must still be 11 to 30.
         s.insert(5, std::span<const uint8_t>(s.data() + 10, 20));
       },
       [&](std::vector<uint8_t>& v) {
         v.insert(v.end(), bytes.begin(), bytes.begin() + 40);
         const std::vector<uint8_t> part(v.begin() + 10, v.begin() + 30);
         v.insert(v.begin() + 5, part.begin(), part.end());
       }},
      {"clear keeps nothing",
       [&](ByteStorage& s) {
         s.append(bytes.data(), bytes.size());
         s.clear();
         s.push_back(9);
       },
       [&](std::vector<uint8_t>& v) {
         v.insert(v.end(), bytes.begin(), bytes.end());
         v.clear();
         v.push_back(9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteStorage storage;
    std::vector<uint8_t> vector;
    c.storage(storage);
    c.vector(vector);
    EXPECT_EQ(Of(storage), vector);
    EXPECT_GE(storage.capacity(), storage.size());
  }
}

TEST(WireByteStorage, CapacityGrowsGeometricallyAndReserveIsExact) {
  ByteStorage s;
  s.reserve(1000);
  EXPECT_EQ(s.capacity(), 1000u);
  // One byte over the room: twice 1000 covers the 1001 needed.
  s.resize(1001);
  EXPECT_EQ(s.capacity(), 2000u);  // doubled, as a vector's
  s.resize(10);
  EXPECT_EQ(s.capacity(), 2000u);  // a cut keeps the room
  // Twice 2000 is only 4000, so doubling does not cover this request.
  s.resize(5000);
  EXPECT_EQ(s.capacity(), 5000u);  // more than doubling: what was asked
}

TEST(WireByteStorage, CopiesAreDeepAndMovesEmptyTheSource) {
  const std::vector<uint8_t> bytes = Counting(300);
  ByteStorage a(bytes);
  ByteStorage b(a);
  // a must still start with 1 afterwards, which a shared buffer would break.
  b[0] = 0xEE;
  EXPECT_EQ(Of(a), bytes);
  EXPECT_EQ(b[0], 0xEE);

  ByteStorage c;
  c = a;
  EXPECT_EQ(Of(c), bytes);

  ByteStorage d(std::move(a));
  EXPECT_EQ(Of(d), bytes);
  EXPECT_EQ(a.size(), 0u);      // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  // Growth starts from capacity 0 here, where doubling alone would stay at 0.
  a.push_back(1);               // usable again
  EXPECT_EQ(Of(a), std::vector<uint8_t>{1});

  // c still owns the bytes of the copy above, so this move replaces live storage instead of
  // filling an empty one.
  c = std::move(d);
  EXPECT_EQ(Of(c), bytes);
  EXPECT_EQ(d.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace halvoren::wire
