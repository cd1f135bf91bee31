#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "fake_screen.h"
#include "frame_handler.h"
#include "frame_pool.h"
#include "ov/capture/screen_capture.h"

namespace ov::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeScreen;
using testing::picture_bytes;
using platform::screen::DisplayDesc;
using platform::screen::PixelLayout;
using platform::screen::PixelView;

class PlatformCaptureTest : public ::testing::Test {
protected:
    PlatformCaptureTest() {
        screen->display_list = {DisplayDesc{.id = 7, .width = 4, .height = 2, .primary = true},
                                DisplayDesc{.id = 42, .x = 4, .width = 8, .height = 6}};
    }
    std::unique_ptr<ScreenCapture> make(std::optional<std::string> id = std::nullopt) {
        return new_platform_capture(screen->services(), std::move(id));
    }
    void deliver(std::uint8_t tag, std::uint32_t w = 4, std::uint32_t h = 2, std::size_t stride = 16) {
        auto px = picture_bytes(w, h, stride, tag);
        screen->deliver(PixelView{.data = px.data(), .size = px.size(), .width = w, .height = h, .stride = stride, .owner = nullptr});
    }
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
};

std::string error_of(const Result<Frame>& r) { return r ? std::string("(a frame)") : r.error().to_string(); }

TEST_F(PlatformCaptureTest, LifecycleErrors) {
    auto capture = make();
    EXPECT_EQ(error_of(capture->next_frame()), "capture not started — call start() first");
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(capture->start());  // already running: no second stream
    EXPECT_EQ(screen->streams.size(), 1u);
    EXPECT_EQ(screen->streams[0]->config.width, 4u);
    EXPECT_EQ(screen->streams[0]->config.min_interval_den, 30u);
    EXPECT_FALSE(screen->streams[0]->config.show_cursor);
    EXPECT_EQ(error_of(capture->next_frame()), "capture idle; no frame captured yet");
    ASSERT_TRUE(capture->stop());
    ASSERT_TRUE(capture->stop());
    EXPECT_EQ(screen->events, (std::vector<std::string>{"start 1", "stop 1"}));
    EXPECT_EQ(error_of(capture->next_frame()), "capture not started — call start() first");
}

// A reader that was away finds the screen as it is now: the newest picture,
// with those that came before it passed over; a still screen then repeats it.
TEST_F(PlatformCaptureTest, TakesTheNewestPictureThenRepeatsItWhileIdle) {
    auto capture = make();
    ASSERT_TRUE(capture->start());
    for (std::uint8_t tag = 1; tag <= 6; ++tag) deliver(tag);
    auto f = capture->next_frame();
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->data()[1], 6);
    const auto before = std::chrono::steady_clock::now();
    auto again = capture->next_frame();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data()[1], 6);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 45ms);
    // The repeat is the same pixels, not a copy.
    auto third = capture->next_frame();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->data().data(), again->data().data());
}

// The queue keeps four places, the oldest giving way: a frame pushed out, or
// passed over by the reader, lets go of its pixels at once.
TEST(FrameQueue, KeepsTheNewestFourAndHandsOutTheNewest) {
    auto [sender, receiver] = make_frame_queue(4);
    std::vector<std::weak_ptr<const std::uint8_t>> pixels;
    for (std::uint8_t tag = 1; tag <= 6; ++tag) {
        auto frame = Frame::copy_of(std::vector<std::uint8_t>{tag, 0, 0, 0xFF}, 4, 1, 1);
        pixels.push_back(frame.pixels);
        EXPECT_TRUE(sender.send(std::move(frame)));
    }
    std::vector<bool> held;
    for (const auto& p : pixels) held.push_back(!p.expired());
    EXPECT_EQ(held, (std::vector<bool>{false, false, true, true, true, true}));

    auto got = receiver.take_newest_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(got.frame);
    EXPECT_EQ(got.frame->data()[0], 6);
    EXPECT_EQ(got.passed_over, 3u);
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(pixels[i].expired()) << i;
    EXPECT_FALSE(receiver.take_newest_until(std::chrono::steady_clock::now()).frame);  // empty now

    // Nobody reading: nothing is taken.
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(Frame::copy_of(std::vector<std::uint8_t>(4), 4, 1, 1)));
}

// A stream that lends its pictures from two buffers, as the X11 one does, and
// grabs the screen only into a buffer nobody holds. While the reader was away
// the queued picture and the repeat picture held both, so the screen's later
// change could not be grabbed: the reader, back, gets that change rather
// than the picture that waited.
TEST_F(PlatformCaptureTest, ReaderBackFromAWaitGetsTheScreenAsItIsNow) {
    struct Lender {
        explicit Lender(std::shared_ptr<FakeScreen> s) : screen(std::move(s)) {}
        std::shared_ptr<FakeScreen> screen;
        std::vector<std::uint8_t> buffers[2];
        bool held[2] = {false, false};
        std::optional<std::uint8_t> waiting;  // a screen change not yet grabbed

        // Grabs `tag` into a free buffer and lends it; false when both are held.
        bool grab(std::uint8_t tag) {
            for (int i = 0; i < 2; ++i) {
                if (held[i]) continue;
                held[i] = true;
                buffers[i] = picture_bytes(4, 2, 16, tag);
                std::shared_ptr<const void> owner(buffers[i].data(), [this, i](const void*) { freed(i); });
                screen->deliver(PixelView{.data = buffers[i].data(),
                                          .size = buffers[i].size(),
                                          .width = 4,
                                          .height = 2,
                                          .stride = 16,
                                          .owner = std::move(owner)});
                return true;
            }
            return false;
        }
        void change(std::uint8_t tag) {
            if (!grab(tag)) waiting = tag;
        }
        void freed(int i) {
            held[i] = false;
            if (auto tag = std::exchange(waiting, std::nullopt)) grab(*tag);
        }
    } lender(screen);

    auto capture = make();
    ASSERT_TRUE(capture->start());
    lender.change(1);
    auto f = capture->next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data()[1], 1);
    f = fail("let go");  // the capture still holds picture 1 to repeat it

    // The reader is away: picture 2 waits in the queue, change 3 finds no buffer.
    lender.change(2);
    lender.change(3);
    ASSERT_EQ(lender.waiting, std::optional<std::uint8_t>(3));
    std::this_thread::sleep_for(150ms);
    f = capture->next_frame();
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->data()[1], 3);

    // A reader that keeps up is handed each picture as it comes.
    f = fail("let go");
    lender.change(4);
    f = capture->next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data()[1], 4);
    f = fail("let go");
    capture.reset();
}

// Pictures come from a few buffers used again and again: none is written
// while a frame still holds it, and a steady stream makes no new ones.
TEST(FramePool, ReusesBuffersNoFrameHolds) {
    FramePool pool(3);
    auto a = pool.take(64);
    auto b = pool.take(64);
    EXPECT_NE(a.bytes, b.bytes);
    const std::uint8_t* first = a.bytes;
    a.handle.reset();
    EXPECT_EQ(pool.take(64).bytes, first);  // the free one, not a new one
    for (int i = 0; i < 100; ++i) {
        auto frame = pool.take(64);
        frame.bytes[0] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(pool.buffers_made(), 2u);

    // Held past the pool's size: made outside it, and the held ones untouched.
    b.bytes[0] = 0x5A;
    std::vector<FramePool::Lease> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.take(64));
    for (const auto& h : held) EXPECT_NE(h.bytes, b.bytes);
    EXPECT_EQ(b.bytes[0], 0x5A);
    EXPECT_EQ(pool.buffers_made(), 6u);  // the free one, then four new

    // A new picture size replaces a free buffer's storage.
    held.clear();
    b.handle.reset();
    auto big = pool.take(128);
    big.bytes[127] = 1;
    EXPECT_EQ(pool.buffers_made(), 7u);
}

TEST_F(PlatformCaptureTest, SteadyStreamUsesAFixedSetOfBuffers) {
    auto capture = make();
    ASSERT_TRUE(capture->start());
    std::set<const std::uint8_t*> buffers;
    for (int i = 0; i < 50; ++i) {
        deliver(static_cast<std::uint8_t>(i));
        auto f = capture->next_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->data()[1], i);
        buffers.insert(f->data().data());
    }
    EXPECT_LE(buffers.size(), 3u);
}

TEST_F(PlatformCaptureTest, LostProducerClosesTheCapture) {
    auto capture = make();
    ASSERT_TRUE(capture->start());
    deliver(1);
    screen->close_newest();
    ASSERT_TRUE(capture->next_frame());  // queued before the loss
    EXPECT_EQ(error_of(capture->next_frame()), "capture stream closed");
}

TEST_F(PlatformCaptureTest, LayoutChangeBuildsTheNextStreamAtOnce) {
    auto capture = make();
    ASSERT_TRUE(capture->start());
    deliver(1);
    ASSERT_TRUE(capture->next_frame());
    screen->display_list[0].width = 8;
    screen->end_newest_for_layout_change();
    // Not closed, and the old picture is not repeated: the new stream's
    // first picture is awaited.
    EXPECT_EQ(error_of(capture->next_frame()), "capture idle; no frame captured yet");
    ASSERT_EQ(screen->streams.size(), 2u);
    EXPECT_EQ(screen->streams[1]->config.width, 8u);
    EXPECT_EQ(screen->events, (std::vector<std::string>{"start 1", "start 2", "stop 1"}));
    deliver(2, 8, 2, 32);
    auto f = capture->next_frame();
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->width, 8u);

    // No stream for the new layout: the capture is closed.
    screen->create_error = Error("gone");
    screen->end_newest_for_layout_change();
    EXPECT_EQ(error_of(capture->next_frame()), "capture stream closed");
}

TEST_F(PlatformCaptureTest, RefusedOutputLeavesTheStreamRunningButClosed) {
    screen->refuse_output = true;
    auto capture = make();
    ASSERT_TRUE(capture->start());
    EXPECT_TRUE(screen->streams[0]->started);
    EXPECT_EQ(error_of(capture->next_frame()), "capture stream closed");
}

TEST_F(PlatformCaptureTest, StartFailures) {
    struct Case {
        const char* name;
        void (*script)(FakeScreen&);
        std::string error;
    };
    const Case cases[] = {
        {"displays unreadable", [](FakeScreen& s) { s.displays_error = Error("no server"); },
         "SCShareableContent::get failed: no server"},
        {"no display", [](FakeScreen& s) { s.display_list.clear(); },
         "no displays available — did you grant Screen Recording permission?"},
        {"start refused", [](FakeScreen& s) { s.start_error = Error("busy"); }, "stream.start_capture failed: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen = std::make_shared<FakeScreen>();
        screen->display_list = {DisplayDesc{.id = 7, .width = 4, .height = 2}};
        c.script(*screen);
        auto capture = make();
        auto started = capture->start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(), c.error);
        EXPECT_EQ(error_of(capture->next_frame()), "capture not started — call start() first");
    }
}

TEST_F(PlatformCaptureTest, MonitorIdChoosesTheDisplayOrFallsBackToAFreshList) {
    struct Case {
        std::optional<std::string> id;
        std::uint32_t captured;
        int list_reads;
    };
    const Case cases[] = {
        {std::nullopt, 7, 1}, {"42", 42, 1}, {"+42", 42, 1}, {"0", 7, 2},
        {"abc", 7, 2},        {" 42", 7, 2}, {"99", 7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.value_or("(none)"));
        screen->displays_calls = 0;
        auto capture = make(c.id);
        ASSERT_TRUE(capture->start());
        EXPECT_EQ(screen->streams.back()->display.id, c.captured);
        EXPECT_EQ(screen->displays_calls, c.list_reads);
    }
}

TEST_F(PlatformCaptureTest, LockChangeRebuildsTheStreamBeforeStoppingTheOld) {
    auto capture = make();
    ASSERT_TRUE(capture->start());
    deliver(1);
    ASSERT_TRUE(capture->next_frame());
    ASSERT_TRUE(capture->next_frame());  // idle: probes the lock state (unchanged)
    EXPECT_EQ(screen->streams.size(), 1u);

    screen->locked = true;
    // The next probe is due 500 ms after the first; each idle call waits 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (screen->streams.size() == 1 && std::chrono::steady_clock::now() < deadline) (void)capture->next_frame();
    ASSERT_EQ(screen->streams.size(), 2u);
    EXPECT_EQ(screen->events, (std::vector<std::string>{"start 1", "start 2", "stop 1"}));
    // The old picture belonged to the old stream.
    EXPECT_EQ(error_of(capture->next_frame()), "capture idle; no frame captured yet");
    deliver(9);
    auto fresh = capture->next_frame();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->data()[1], 9);
}

TEST_F(PlatformCaptureTest, FailedLockRestartKeepsTheOldStreamUntilTheNextChange) {
    auto capture = make();
    ASSERT_TRUE(capture->start());
    deliver(1);
    ASSERT_TRUE(capture->next_frame());
    screen->locked = true;
    screen->start_error = Error("busy");
    const int probes_at_lock = screen->lock_probes;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Two probes after the change: the first fails to rebuild, the second sees no change.
    while (screen->lock_probes < probes_at_lock + 2 && std::chrono::steady_clock::now() < deadline) {
        auto f = capture->next_frame();
        ASSERT_TRUE(f);  // the old stream's last picture, still repeated
        EXPECT_EQ(f->data()[1], 1);
    }
    EXPECT_EQ(screen->streams.size(), 2u);  // one attempt only
    EXPECT_EQ(screen->events, (std::vector<std::string>{"start 1"}));
}

TEST(CopyPicture, KeepsStrideAndRejectsUnusableBuffers) {
    auto px = picture_bytes(2, 2, 12, 3);  // rows padded to 12 bytes
    const PixelView good{.data = px.data(), .size = px.size(), .width = 2, .height = 2, .stride = 12, .owner = nullptr};
    FramePool pool(2);
    auto frame = copy_picture(good, pool);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->stride, 12u);
    EXPECT_EQ(std::vector(frame->data().begin(), frame->data().end()), px);

    struct Case {
        const char* name;
        PixelView view;
    };
    const Case rejected[] = {
        {"no data", PixelView{.data = nullptr, .size = 24, .width = 2, .height = 2, .stride = 12, .owner = nullptr}},
        {"zero height", PixelView{.data = px.data(), .size = px.size(), .width = 2, .height = 0, .stride = 12, .owner = nullptr}},
        {"short", PixelView{.data = px.data(), .size = 23, .width = 2, .height = 2, .stride = 12, .owner = nullptr}},
        {"overflow", PixelView{.data = px.data(), .size = px.size(), .width = 2, .height = 4, .stride = SIZE_MAX / 2, .owner = nullptr}},
        {"row narrower than its pixels", PixelView{.data = px.data(), .size = px.size(), .width = 4, .height = 2, .stride = 12, .owner = nullptr}},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(copy_picture(c.view, pool));
    }
}

TEST(KeepPicture, HoldsLentOpaquePixelsAndCopiesTheRest) {
    auto px = std::make_shared<std::vector<std::uint8_t>>(picture_bytes(2, 2, 12, 3));
    FramePool pool(2);
    PixelView lent{.data = px->data(), .size = px->size(), .width = 2, .height = 2, .stride = 12, .owner = px};
    {
        auto frame = keep_picture(lent, pool);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->data().data(), px->data());  // no copy
        EXPECT_EQ(frame->data().size(), 24u);
        EXPECT_EQ(px.use_count(), 3);  // here, in the view, in the frame
    }
    EXPECT_EQ(px.use_count(), 2);

    // Undefined alpha still needs the copy that fixes it; nothing lent is
    // kept then, and an unusable picture is refused either way.
    lent.layout = PixelLayout::bgrx;
    auto copied = keep_picture(lent, pool);
    ASSERT_TRUE(copied);
    EXPECT_NE(copied->data().data(), px->data());
    EXPECT_EQ(copied->data()[3], 0xFF);
    EXPECT_EQ(px.use_count(), 2);
    lent.layout = PixelLayout::bgra;
    lent.size = 23;
    EXPECT_FALSE(keep_picture(lent, pool));
}

TEST(CopyPicture, MakesUndefinedAlphaOpaque) {
    std::vector<std::uint8_t> px{1, 2, 3, 0, 4, 5, 6, 0x7F, 9, 9};  // two pixels and 2 padding bytes
    FramePool pool(1);
    auto frame = copy_picture(PixelView{.data = px.data(), .size = px.size(), .width = 2, .height = 1, .stride = 10,
                                        .layout = PixelLayout::bgrx, .owner = nullptr},
                              pool);
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::vector(frame->data().begin(), frame->data().end()),
              (std::vector<std::uint8_t>{1, 2, 3, 0xFF, 4, 5, 6, 0xFF, 9, 9}));
}

}  // namespace
}  // namespace ov::capture
