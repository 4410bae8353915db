// Walking and restamping whole frames: requests get one new id as stream id
// and request id, responses keep the request id they answer, keep-alives
// take no id, and a buffer cut anywhere is walked only as far as its whole
// frames go, leaving the rest untouched.
#include "protocol/frame_walk.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/frame.h"
#include "support/stream_ids.h"
#include "utils/coding.h"

namespace halvoren::protocol {
namespace {

using ::halvoren::testing::CountingStreamIds;

// A request frame (stream id and request id `id`), a response frame to
// request 99, a keep-alive and another request: 4 frames.
std::vector<uint8_t> MixedFrames() {
  wire::ByteBuffer out;
  const wire::ByteBuffer empty;
  wire::ByteBuffer value(std::vector<uint8_t>{0x05, 0, 0, 0, 7});
  EXPECT_TRUE(AppendRequestFrame(out, 5, 722, 2, RequestValue(&value)));
  AppendFrame(out, 6, std::vector<uint8_t>{0x01, 0, 0, 0, 99, 0x01, 0x00});
  out.Append(kKeepAliveFrame);
  wire::ByteBuffer value2(std::vector<uint8_t>{0x05, 0, 0, 0, 8});
  EXPECT_TRUE(AppendRequestFrame(out, 7, 722, 1, RequestValue(&value2)));
  return out.Bytes();
}

uint32_t At(const std::vector<uint8_t>& bytes, size_t offset) {
  return utils::DecodeBig32(bytes.data() + offset);
}

TEST(RestampFrames, GivesRequestsAndResponsesNewIdsAndLeavesTheRestAlone) {
  std::vector<uint8_t> bytes = MixedFrames();
  const std::vector<uint8_t> before = bytes;
  CountingStreamIds ids;
  ids.NextStreamId();  // the new connection has sent its session request
  const FrameWalk walk = RestampFrames(bytes, ids);
  EXPECT_EQ(walk.frames, 4u);
  EXPECT_EQ(walk.bytes, bytes.size());
  EXPECT_EQ(ids.Last(), 4u) << "three frames with a stream id";

  const size_t first = 0;
  const size_t second = first + 4 + At(before, first);
  const size_t keep_alive = second + 4 + At(before, second);
  const size_t fourth = keep_alive + kKeepAliveFrame.size();
  // Request: stream id and request id both 2.
  EXPECT_EQ(At(bytes, first + 5), 2u);
  EXPECT_EQ(At(bytes, first + 10), 2u);
  // Response: stream id 3, still answering request 99.
  EXPECT_EQ(At(bytes, second + 5), 3u);
  EXPECT_EQ(At(bytes, second + 10), 99u);
  // Request: 4 and 4.
  EXPECT_EQ(At(bytes, fourth + 5), 4u);
  EXPECT_EQ(At(bytes, fourth + 10), 4u);
  // Nothing else changed.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool id_byte = (i >= first + 5 && i < first + 9) || (i >= first + 10 && i < first + 14) ||
                         (i >= second + 5 && i < second + 9) ||
                         (i >= fourth + 5 && i < fourth + 9) ||
                         (i >= fourth + 10 && i < fourth + 14);
    if (!id_byte) {
      EXPECT_EQ(bytes[i], before[i]) << i;
    }
  }
}

TEST(RestampFrames, EveryCutWalksAndCountsOnlyTheWholeFramesBeforeIt) {
  const std::vector<uint8_t> whole = MixedFrames();
  // The ends of the whole frames.
  std::vector<size_t> ends;
  for (size_t at = 0; at < whole.size();) {
    at += 4 + At(whole, at);
    ends.push_back(at);
  }
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::vector<uint8_t> before = bytes;
    const FrameWalk counted = WalkFrames(bytes);
    CountingStreamIds ids;
    const FrameWalk walk = RestampFrames(bytes, ids);
    size_t expected_frames = 0;
    size_t expected_bytes = 0;
    for (size_t end : ends) {
      if (end > cut) break;
      ++expected_frames;
      expected_bytes = end;
    }
    EXPECT_EQ(walk.frames, expected_frames) << cut;
    EXPECT_EQ(walk.bytes, expected_bytes) << cut;
    EXPECT_EQ(counted.frames, expected_frames) << cut;
    EXPECT_EQ(counted.bytes, expected_bytes) << cut;
    for (size_t i = walk.bytes; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], before[i]) << cut;
  }
}

TEST(RestampFrames, OddFrames) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t frames;
    size_t walked;
    uint32_t ids_taken;
  } cases[] = {
      {"empty", {}, 0, 0, 0},
      {"length 0 stops the walk", {0, 0, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0, 9}, 0, 0, 0},
      {"length over what is there", {0, 0, 0, 9, 0, 0, 0, 0, 1}, 0, 0, 0},
      {"short frame without a whole stream id", {0, 0, 0, 3, 0, 0, 0}, 1, 7, 0},
      {"frame with a stream id and no payload", {0, 0, 0, 5, 0, 0, 0, 0, 7}, 1, 9, 1},
      {"request kind cut short: stream id only", {0, 0, 0, 8, 0, 0, 0, 0, 7, 0x00, 0, 0}, 1, 12, 1},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 1}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    CountingStreamIds ids;
    const FrameWalk walk = RestampFrames(bytes, ids);
    EXPECT_EQ(walk.frames, c.frames) << c.name;
    EXPECT_EQ(walk.bytes, c.walked) << c.name;
    EXPECT_EQ(ids.Last(), c.ids_taken) << c.name;
    if (c.ids_taken == 1) {
      EXPECT_EQ(At(bytes, 5), 1u) << c.name;
    }
    // Bytes past the stream id are never taken for a request id unless whole.
    if (c.walked == 12) {
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 9, bytes.end()),
                std::vector<uint8_t>({0x00, 0, 0}))
          << c.name;
    }
  }
}

TEST(IsRequestFrame, ByKindAndSize) {
  std::vector<uint8_t> bytes = MixedFrames();
  const size_t second = 4 + At(bytes, 0);
  EXPECT_TRUE(IsRequestFrame(std::span(bytes).first(second)));
  EXPECT_FALSE(IsRequestFrame(std::span(bytes).subspan(second, 4 + At(bytes, second))));
  EXPECT_FALSE(IsRequestFrame(kKeepAliveFrame));
  const std::vector<uint8_t> cut = {0, 0, 0, 8, 0, 0, 0, 0, 7, 0x00, 0, 0};
  EXPECT_FALSE(IsRequestFrame(cut));
}

}  // namespace
}  // namespace halvoren::protocol
