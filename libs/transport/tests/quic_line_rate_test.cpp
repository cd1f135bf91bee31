// The sender on an impaired line: random loss that is not congestion does
// not hold the rate to a fraction of the line, and paced bursts do not
// overflow a shallow bottleneck buffer. Bounds are generous: the runs share
// the machine with other tests.
#include <gtest/gtest.h>

#include "line_transfer.h"

namespace ov::transport::test {
namespace {

using namespace std::chrono_literals;
using ov::testing::LineImpairment;

LineImpairment line(std::chrono::milliseconds delay, double loss, std::uint64_t rate_bps) {
    return {.delay = delay, .loss = loss, .rate_bps = rate_bps, .buffer_bytes = 64 * 1024};
}

// 80 ms round trip and 1 % loss both ways: a loss-based sender's window
// settles near 1.22 / sqrt(0.01) = 12 packets a round trip, about 1.5 Mbit/s,
// whatever the line's rate. The line is slow enough for a loaded machine to
// fill it.
TEST(SenderOnImpairedLine, RandomLossDoesNotHoldTheRateFarBelowTheLine) {
    constexpr std::uint64_t kCap = 10'000'000;
    LineTransferOptions o;
    o.up = line(40ms, 0.01, kCap);
    o.down = line(40ms, 0.01, kCap);
    o.length = 6s;
    o.warmup = 2s;
    auto r = run_line_transfer(o);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_GE(r->carried_bps, 0.5 * kCap) << "carried " << r->carried_bps / 1e6 << " Mbit/s of " << kCap / 1e6;
}

// Video-like bursts well below the line's rate: a 20 KB access unit every
// 33 ms and a 100 KB key frame every second, 25 Mbit/s behind a 64 KiB
// buffer. Sent in 64 KiB quanta, or paced at a rate that knows nothing of
// the line, each key frame overflows the buffer.
TEST(SenderOnImpairedLine, PacedBurstsDoNotOverflowTheBottleneckBuffer) {
    LineTransferOptions o;
    o.up = line(20ms, 0, 25'000'000);
    o.down = line(20ms, 0, 25'000'000);
    o.length = 5s;
    o.warmup = 2s;
    o.unit_bytes = 20'000;
    o.key_bytes = 100'000;
    o.key_every = 30;
    auto r = run_line_transfer(o);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->line.up.dropped_full, 0u);
    EXPECT_LE(r->max_fill_after_warmup, 56u * 1024);
    EXPECT_GE(r->unit_ms.size(), 60u);
}

}  // namespace
}  // namespace ov::transport::test
