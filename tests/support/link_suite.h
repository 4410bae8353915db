// What the suites of the data server link over a loopback connection share
// (the preface, the reader task, TavixProtocol itself): the fixture, the
// peer's frames, the hex helpers and the captured log, under one set of
// names that a suite takes with
//   using namespace ::halvoren::testing::link_suite;
#pragma once

#include <chrono>

#include "protocol/types/base/base.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/wire_values.h"

namespace halvoren::testing::link_suite {

using ::halvoren::testing::Hex;
using ::halvoren::testing::HexOf;
using ::halvoren::testing::LoopbackTest;
using ::halvoren::testing::ParseFrames;
using ::halvoren::testing::PeerFrame;
using ::halvoren::testing::TaskResult;
using ::halvoren::testing::TypedHex;
using namespace std::chrono_literals;

}  // namespace halvoren::testing::link_suite
