#include "ov/host_engine/primary_writer.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include "engine_test_support.h"
#include "ov/async/first_of.h"

namespace ov::host_engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Frame = VideoPacer::Frame;

// A stream over memory whose figures the test sets, as a QUIC stream's would
// read: once they say it has ended, a write fails and a wait for its backlog
// ends at once. It counts those waits.
struct PathState {
    explicit PathState(const asio::any_io_executor& ex) : changed(ex, Clock::time_point::max()) {}
    std::optional<transport::SendPathFigures> figures;
    std::size_t drain_waits = 0;
    asio::steady_timer changed;  // cancelled when the figures change
    void set(transport::SendPathFigures f) {
        figures = f;
        changed.cancel();
    }
};

class FakePath final : public transport::SendHalf {
public:
    FakePath(std::unique_ptr<transport::SendHalf> inner, std::shared_ptr<PathState> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override {
        if (ended()) co_return fail("connection closed by peer: code 0");
        co_return co_await inner_->write_all(bytes);
    }
    asio::awaitable<Status> finish() override { co_return co_await inner_->finish(); }
    std::optional<transport::SendPathFigures> path_figures() const override { return state_->figures; }
    asio::awaitable<void> drained_to(std::uint64_t bytes) override {
        ++state_->drain_waits;
        while (!ended() && state_->figures && state_->figures->unsent > bytes) {
            state_->changed.expires_at(Clock::time_point::max());
            asio::error_code ec;
            co_await state_->changed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                break;
        }
    }

private:
    bool ended() const { return state_->figures && state_->figures->ended; }
    std::unique_ptr<transport::SendHalf> inner_;
    std::shared_ptr<PathState> state_;
};

// A line of 1 Mbit/s with 300 KB written that no packet carries yet: far
// more than a frame interval of it.
transport::SendPathFigures backed_up() {
    transport::SendPathFigures f;
    f.unsent = 300'000;
    f.delivery_rate = 125'000;
    f.pacing_rate = 125'000;
    f.cwnd = 20'000;
    f.bytes_in_flight = 20'000;
    f.smoothed_rtt = 20ms;
    f.min_rtt = 20ms;
    return f;
}

Frame picture(std::uint64_t pts, bool key, std::size_t bytes) {
    return Frame{pts, key, std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(pts))};
}

// A writer on a relay over memory, with what it asked of its hooks.
struct WriterFixture {
    asio::io_context io;
    test::HostStream relay = test::host_stream(io, 1024);
    std::vector<VideoPacer::SourceRequest> asked;
    int keyframes = 0;
    std::vector<std::string> fell_back;
    PrimaryWriter writer{test::key(), std::move(relay.send),
                         PrimaryWriter::Hooks{
                             .ask_source = [this](const VideoPacer::SourceRequest& r) { asked.push_back(r); },
                             .ask_keyframe = [this] { ++keyframes; },
                             .fell_back = [this](const Error& why) { fell_back.push_back(why.to_string()); },
                         }};

    // A direct stream with figures the test sets.
    std::shared_ptr<PathState> take_fake_direct(test::HostStream& direct) {
        auto state = std::make_shared<PathState>(io.get_executor());
        writer.take_direct(std::make_unique<FakePath>(std::move(direct.send), state));
        return state;
    }
    Status send_video() { return test::run(io, writer.send_video()); }
    Status write_cursor() {
        const std::uint8_t kind = 2;
        return test::run(io, writer.write_frame(0, VIDEO_FLAG_CURSOR_KIND, std::span(&kind, 1)));
    }
    test::Frame relay_frame() {
        auto f = test::run(io, test::next_frame(relay.viewer), 5s);
        if (!f) throw std::runtime_error(f.error().to_string());
        return std::move(*f);
    }
    // A road's loop for `length`: video first, then a wait on what the
    // writer's video waits for (or the end). The rounds it went.
    int loop_for(std::chrono::milliseconds length) {
        return test::run(io, [](PrimaryWriter& w, Clock::time_point end) -> asio::awaitable<int> {
            int rounds = 0;
            while (Clock::now() < end) {
                ++rounds;
                if (!co_await w.send_video()) break;
                std::vector<asio::awaitable<void>> waits;
                waits.push_back(test::sleep_for(
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now() + 1ms)));
                w.add_waits(waits);
                co_await async::first_of(std::move(waits));
            }
            co_return rounds;
        }(writer, Clock::now() + length));
    }
};

TEST(PrimaryWriter, ADirectStreamThatEndsUnderWaitingVideoIsLeftForTheRelayWithoutASpin) {
    WriterFixture w;
    auto direct = test::host_stream(w.io, 1024);
    auto path = w.take_fake_direct(direct);
    path->set(backed_up());
    w.writer.offer(picture(1, true, 100'000));
    ASSERT_TRUE(w.send_video());
    ASSERT_FALSE(w.asked.empty());
    EXPECT_TRUE(w.asked.back().held) << "the picture waits for the backlog, the source is held";

    // While the writer waits for the backlog to drain, the connection ends:
    // no write fails, since nothing is written while the picture waits. The
    // figures say it, and the writer leaves the path.
    auto ended = backed_up();
    ended.ended = true;
    asio::steady_timer end_of_path(w.io, 100ms);
    end_of_path.async_wait([&](const asio::error_code&) { path->set(ended); });
    const int rounds = w.loop_for(600ms);
    EXPECT_EQ(w.fell_back, std::vector<std::string>{"the direct stream can carry nothing more"});
    EXPECT_EQ(w.keyframes, 1);
    EXPECT_FALSE(w.writer.on_direct());
    EXPECT_LT(rounds, 20) << "the writer went round without waiting";
    EXPECT_EQ(path->drain_waits, 1u) << "the writer waited again for the ended stream to drain";
    // The picture that waited goes out on the relay, and the next ones after it.
    EXPECT_EQ(w.relay_frame().header, (FrameHeader{1, VIDEO_FLAG_KEYFRAME, 100'000}));
    w.writer.offer(picture(2, false, 30'000));
    ASSERT_TRUE(w.send_video());
    EXPECT_EQ(w.relay_frame().header.pts_us, 2u);
    EXPECT_FALSE(w.asked.back().held);
    EXPECT_EQ(w.fell_back.size(), 1u);
}

// On the direct stream a failed write of any kind falls back as a failed
// picture does; after the one fall-back a failure is the caller's.
TEST(PrimaryWriter, AFailedWriteOnTheDirectStreamFallsBackOnceWhateverItCarried) {
    enum class Kind { picture, cursor };
    for (const auto kind : {Kind::picture, Kind::cursor}) {
        SCOPED_TRACE(kind == Kind::picture ? "a picture" : "a cursor");
        WriterFixture w;
        auto direct = test::host_stream(w.io);
        auto write_one = [&](std::uint64_t pts) {
            if (kind == Kind::cursor) return w.write_cursor();
            w.writer.offer(picture(pts, false, 5000));
            return w.send_video();
        };
        w.writer.take_direct(std::move(direct.send));
        direct.viewer.recv.reset();  // the viewer is gone from the direct path
        auto first = write_one(1);
        EXPECT_TRUE(first) << "the fall-back is no failure of the writer";
        EXPECT_EQ(w.fell_back, std::vector<std::string>{"stream stopped by peer"});
        EXPECT_EQ(w.keyframes, 1);
        EXPECT_FALSE(w.writer.on_direct());
        EXPECT_TRUE(w.writer.fallback_used());

        // The next frame goes on the relay, after the counter value the lost
        // one used.
        w.writer.offer(picture(2, true, 5000));
        ASSERT_TRUE(w.send_video());
        e2e_crypto::AeadKeyTestPeer::set_counter(w.relay.viewer.key, 1);
        EXPECT_EQ(w.relay_frame().header, (FrameHeader{2, VIDEO_FLAG_KEYFRAME, 5000}));

        w.relay.viewer.recv.reset();
        auto second = write_one(3);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().to_string(), "stream stopped by peer");
        EXPECT_EQ(w.fell_back.size(), 1u);
    }
}

TEST(PrimaryWriter, OnTheRelayAFailedWriteIsTheCallers) {
    WriterFixture w;
    w.relay.viewer.recv.reset();
    EXPECT_FALSE(w.write_cursor());
    w.writer.offer(picture(1, true, 5000));
    EXPECT_FALSE(w.send_video());
    EXPECT_TRUE(w.fell_back.empty());
    EXPECT_EQ(w.keyframes, 0);
}

}  // namespace
}  // namespace ov::host_engine
