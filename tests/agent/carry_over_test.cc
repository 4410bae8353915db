// The carry-over's bound: frames that fit wait whole for the next session;
// a batch that does not fit goes whole to the overflow when one takes it,
// and is otherwise cut at the bound, with the cut counted as dropped.
#include "agent/carry_over.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/frame.h"
#include "protocol/frame_walk.h"

namespace halvoren::agent {
namespace {

// `count` request frames of `payload` value bytes each, as a writer leaves
// them, holding `transactions` transactions.
protocol::FrameBatch Requests(int count, size_t payload, uint32_t transactions) {
  protocol::FrameBatch batch;
  for (int i = 0; i < count; ++i) {
    wire::ByteBuffer value(std::vector<uint8_t>(payload, 0x07));
    EXPECT_TRUE(protocol::AppendRequestFrame(batch.bytes, static_cast<uint32_t>(i + 1), 722, 2,
                                             protocol::RequestValue(&value)));
  }
  batch.frames = static_cast<uint64_t>(count);
  batch.transactions = transactions;
  return batch;
}

size_t FrameSize(size_t payload) { return Requests(1, payload, 0).bytes.Remaining(); }

struct OverflowCase {
  const char* name;
  bool overflow_set;
  bool overflow_takes;
  int frames_held_first;  // frames kept before the batch that may not fit
  int frames_offered;
  // What follows for the offered batch.
  uint64_t frames_kept;
  uint64_t frames_to_overflow;
  uint64_t frames_dropped;
};

class CarryOverBoundTest : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(CarryOverBoundTest, KeepsWithinTheBoundAndHandsTheRestOn) {
  const OverflowCase& c = GetParam();
  constexpr size_t kPayload = 100;
  // Room for exactly four frames.
  protocol::LinkCounters counters;
  CarryOver carry(4 * FrameSize(kPayload), counters);
  std::optional<protocol::FrameBatch> overflowed;
  if (c.overflow_set) {
    carry.SetOverflow([&](protocol::FrameBatch& batch) {
      if (!c.overflow_takes) return false;
      overflowed = std::move(batch);
      return true;
    });
  }
  if (c.frames_held_first > 0) carry.Keep(Requests(c.frames_held_first, kPayload, 1));
  carry.Keep(Requests(c.frames_offered, kPayload, 3));

  EXPECT_EQ(carry.Frames(), static_cast<uint64_t>(c.frames_held_first) + c.frames_kept);
  EXPECT_EQ(carry.Bytes(), carry.Frames() * FrameSize(kPayload));
  EXPECT_EQ(counters.frames_dropped, c.frames_dropped);
  EXPECT_EQ(counters.bytes_dropped, c.frames_dropped * FrameSize(kPayload));
  if (c.frames_to_overflow > 0) {
    ASSERT_TRUE(overflowed.has_value());
    EXPECT_EQ(overflowed->frames, c.frames_to_overflow);
    EXPECT_EQ(overflowed->transactions, 3u) << "the batch's transactions go with it";
    const protocol::FrameWalk walk = protocol::WalkFrames(overflowed->bytes.Unread());
    EXPECT_EQ(walk.frames, c.frames_to_overflow);
    EXPECT_EQ(walk.bytes, overflowed->bytes.Remaining());
    EXPECT_EQ(counters.transactions_dropped, 0u);
  } else {
    EXPECT_FALSE(overflowed.has_value());
  }
  const uint32_t held_transactions =
      (c.frames_held_first > 0 ? 1 : 0) + (c.frames_kept > 0 && c.frames_dropped == 0 ? 3 : 0);
  EXPECT_EQ(carry.Transactions(), held_transactions);
  EXPECT_EQ(counters.transactions_dropped, c.frames_dropped > 0 ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CarryOverBoundTest,
    ::testing::Values(OverflowCase{"FitsWhole", false, false, 0, 4, 4, 0, 0},
                      OverflowCase{"FitsAfterOthers", true, true, 2, 2, 2, 0, 0},
                      OverflowCase{"NoOverflowCutsAtTheBound", false, false, 1, 5, 3, 0, 2},
                      OverflowCase{"OverflowTakesTheWholeBatch", true, true, 1, 5, 0, 5, 0},
                      OverflowCase{"OverflowTakesAnOversizedFirstBatch", true, true, 0, 6, 0, 6, 0},
                      OverflowCase{"OverflowRefusesSoTheBoundCuts", true, false, 1, 5, 3, 0, 2}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace halvoren::agent
