#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "ov/platform/screen/screen_services.h"
#include "ov/testing/fixtures.h"
#include "x_test_client.h"

namespace ov::platform::screen {
namespace {

using namespace std::chrono_literals;
using ov::platform::screen::testing::XTestClient;

// What a stream delivered, as seen by a test.
struct Delivered {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::uint8_t>> pictures;
    PixelView last{};
    bool output_destroyed = false;
    bool keep_lent = false;       // keep every picture the stream lends
    std::vector<PixelView> lent;  // kept pictures, owners held

    template <class Pred>
    bool wait_for(std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }
};

class RecordingOutput final : public FrameOutput {
public:
    explicit RecordingOutput(std::shared_ptr<Delivered> d) : d_(std::move(d)) {}
    ~RecordingOutput() override {
        std::lock_guard lock(d_->mu);
        d_->output_destroyed = true;
        d_->cv.notify_all();
    }
    void on_frame(const PixelView& p) override {
        std::lock_guard lock(d_->mu);
        d_->pictures.emplace_back(p.data, p.data + p.size);
        d_->last = p;
        d_->last.data = nullptr;
        d_->last.owner.reset();
        if (d_->keep_lent) d_->lent.push_back(p);
        d_->cv.notify_all();
    }

private:
    std::shared_ptr<Delivered> d_;
};

class X11ScreenTest : public ::testing::Test {
protected:
    X11ScreenTest()
        : server_(std::make_unique<ov::testing::XvfbServer>(ov::testing::XvfbServer::Options{320, 240, 24})),
          client_(server_->display()) {}

    ScreenServices open() {
        auto services = open_screen_services(server_->display());
        EXPECT_TRUE(services) << services.error().to_string();
        return *services;
    }

    // A started stream of `display` that records every picture it delivers;
    // no stream when any step fails (the failure is reported).
    struct Recording {
        std::unique_ptr<CaptureStream> stream;
        std::shared_ptr<Delivered> delivered = std::make_shared<Delivered>();
    };
    Recording start_recording(ScreenServices& services, const DisplayDesc& display, StreamConfig config) {
        Recording r;
        auto stream = services.streams->create_stream(display, config);
        EXPECT_TRUE(stream);
        if (!stream) return r;
        EXPECT_TRUE((*stream)->add_output(std::make_unique<RecordingOutput>(r.delivered)));
        EXPECT_TRUE((*stream)->start_capture());
        r.stream = std::move(*stream);
        return r;
    }

    std::unique_ptr<ov::testing::XvfbServer> server_;
    XTestClient client_;
};

TEST_F(X11ScreenTest, ListsRandrMonitorsPrimaryFirst) {
    auto services = open();
    auto one = services.displays->displays();
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().width, 320u);
    EXPECT_EQ(one->front().height, 240u);

    // A virtual monitor over the right half, made primary: it must come first.
    client_.add_monitor("OV-RIGHT", 160, 0, 160, 240, true);
    auto two = services.displays->displays();
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0], (DisplayDesc{client_.atom("OV-RIGHT"), 160, 0, 160, 240, true}));
    EXPECT_FALSE((*two)[1].primary);
    EXPECT_EQ(services.displays->main_display_id(), client_.atom("OV-RIGHT"));
}

TEST_F(X11ScreenTest, SwitchesModeAndBack) {
    client_.add_mode(200, 120);
    auto services = open();
    const std::uint32_t id = services.displays->main_display_id();
    auto original = services.modes->current_mode(id);
    ASSERT_TRUE(original && *original);
    EXPECT_EQ((*original)->width, 320u);

    auto modes = services.modes->modes(id);
    ASSERT_TRUE(modes);
    auto small = std::find_if(modes->begin(), modes->end(), [](const DisplayMode& m) { return m.width == 200; });
    ASSERT_NE(small, modes->end());

    ASSERT_TRUE(services.modes->set_mode(id, *small));
    auto now = services.modes->current_mode(id);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ(**now, *small);
    auto shown = services.displays->displays();
    ASSERT_TRUE(shown && !shown->empty());
    EXPECT_EQ(shown->front().width, 200u);
    EXPECT_EQ(shown->front().height, 120u);

    auto restored = services.modes->set_mode(id, **original);
    ASSERT_TRUE(restored) << restored.error().to_string();
    auto back = services.displays->displays();
    ASSERT_TRUE(back && !back->empty());
    EXPECT_EQ(back->front().width, 320u);
}

// The agent switches modes from its command thread while the capture thread
// lists displays, probes the lock state and streams: every call must come
// back, and none may corrupt another's connection.
TEST_F(X11ScreenTest, CallsFromSeveralThreadsAtOnce) {
    client_.add_mode(200, 120);
    client_.fill(0, 0, 320, 240, 0x203040);
    auto services = open();
    const std::uint32_t id = services.displays->main_display_id();
    auto original = services.modes->current_mode(id);
    auto modes = services.modes->modes(id);
    ASSERT_TRUE(original && *original && modes);
    auto small = std::find_if(modes->begin(), modes->end(), [](const DisplayMode& m) { return m.width == 200; });
    ASSERT_NE(small, modes->end());

    auto [stream, delivered] = start_recording(services, services.displays->displays()->front(), StreamConfig{320, 240});
    ASSERT_TRUE(stream);
    // Its first grab comes before the mode changes; the smaller screen may
    // then end the stream, which is its own business.
    ASSERT_TRUE(delivered->wait_for(5s, [&] { return !delivered->pictures.empty(); }));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i)
            if (!services.modes->set_mode(id, i % 2 == 0 ? *small : **original)) ++failures;
    });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                auto list = services.displays->displays();
                if (!list || list->empty()) ++failures;
                (void)services.lock_state->screen_locked();
                if (!services.modes->current_mode(id)) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto now = services.modes->current_mode(id);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ(**now, **original);
    EXPECT_TRUE(stream->stop_capture());
}

TEST_F(X11ScreenTest, UnknownDisplayIsAnError) {
    auto services = open();
    EXPECT_FALSE(services.modes->modes(12345));
    EXPECT_FALSE(services.modes->current_mode(12345));
}

TEST_F(X11ScreenTest, StreamDeliversExactPixelsOnlyWhenTheScreenChanges) {
    client_.fill(0, 0, 320, 240, 0x000000);
    client_.fill(10, 20, 30, 40, 0x123456);
    auto services = open();
    auto displays = services.displays->displays();
    ASSERT_TRUE(displays && !displays->empty());
    auto [stream, delivered] = start_recording(services, displays->front(), StreamConfig{320, 240});
    ASSERT_TRUE(stream);

    ASSERT_TRUE(delivered->wait_for(5s, [&] { return delivered->pictures.size() == 1; }));
    {
        std::lock_guard lock(delivered->mu);
        const PixelView& p = delivered->last;
        EXPECT_EQ(p.width, 320u);
        EXPECT_EQ(p.height, 240u);
        EXPECT_GE(p.stride, 320u * 4);
        EXPECT_EQ(p.size, p.stride * 240);
        const auto& px = delivered->pictures[0];
        auto at = [&](int x, int y) { return px.data() + y * p.stride + x * 4; };
        EXPECT_EQ(at(10, 20)[0], 0x56);  // blue
        EXPECT_EQ(at(10, 20)[1], 0x34);
        EXPECT_EQ(at(10, 20)[2], 0x12);
        EXPECT_EQ(at(39, 59)[0], 0x56);
        EXPECT_EQ(at(40, 59)[0], 0x00);
        EXPECT_EQ(at(9, 20)[0], 0x00);
    }

    // Still screen: nothing more.
    EXPECT_FALSE(delivered->wait_for(300ms, [&] { return delivered->pictures.size() > 1; }));
    client_.fill(100, 100, 5, 5, 0xFFFFFF);
    ASSERT_TRUE(delivered->wait_for(5s, [&] { return delivered->pictures.size() == 2; }));
    {
        std::lock_guard lock(delivered->mu);
        EXPECT_EQ(delivered->pictures[1][100 * delivered->last.stride + 100 * 4], 0xFF);
    }

    ASSERT_TRUE(stream->stop_capture());
    EXPECT_TRUE(delivered->wait_for(1s, [&] { return delivered->output_destroyed; }));
    EXPECT_TRUE(stream->stop_capture());  // twice is harmless
}

TEST_F(X11ScreenTest, StreamOfAMonitorGrabsOnlyItsRectangle) {
    client_.fill(0, 0, 320, 240, 0x0000FF);
    client_.fill(160, 0, 160, 240, 0x00FF00);
    client_.add_monitor("OV-RIGHT", 160, 0, 160, 240, false);
    auto services = open();
    auto displays = services.displays->displays();
    ASSERT_TRUE(displays && displays->size() == 2);
    auto right = (*displays)[0].id == client_.atom("OV-RIGHT") ? (*displays)[0] : (*displays)[1];
    ASSERT_EQ(right.x, 160);
    auto [stream, delivered] = start_recording(services, right, StreamConfig{right.width, right.height});
    ASSERT_TRUE(stream);
    ASSERT_TRUE(delivered->wait_for(5s, [&] { return !delivered->pictures.empty(); }));
    std::lock_guard lock(delivered->mu);
    EXPECT_EQ(delivered->last.width, 160u);
    EXPECT_EQ(delivered->pictures[0][1], 0xFF);  // green at its top-left
    EXPECT_EQ(delivered->pictures[0][0], 0x00);
}

// A stream keeps the rectangle it began with; once its monitor grows or
// shrinks it ends, so that its reader rebuilds for the new size rather than
// showing a corner of the screen.
TEST_F(X11ScreenTest, StreamEndsWhenItsMonitorChangesSize) {
    client_.add_mode(200, 120);
    auto services = open();
    const std::uint32_t id = services.displays->main_display_id();
    auto original = services.modes->current_mode(id);
    auto modes = services.modes->modes(id);
    ASSERT_TRUE(original && *original && modes);
    auto small = std::find_if(modes->begin(), modes->end(), [](const DisplayMode& m) { return m.width == 200; });
    ASSERT_NE(small, modes->end());

    for (const DisplayMode* next : {&**original, &*small}) {
        SCOPED_TRACE(next->width);
        const DisplayMode& other = next == &*small ? **original : *small;
        ASSERT_TRUE(services.modes->set_mode(id, other));
        auto displays = services.displays->displays();
        ASSERT_TRUE(displays && !displays->empty());
        auto [stream, delivered] = start_recording(services, displays->front(), StreamConfig{320, 240});
        ASSERT_TRUE(stream);
        ASSERT_TRUE(delivered->wait_for(5s, [&] { return !delivered->pictures.empty(); }));
        EXPECT_FALSE(delivered->wait_for(200ms, [&] { return delivered->output_destroyed; }));

        ASSERT_TRUE(services.modes->set_mode(id, *next));
        EXPECT_TRUE(delivered->wait_for(5s, [&] { return delivered->output_destroyed; }));
        EXPECT_TRUE(stream->stop_capture());
    }
}

// A virtual monitor going away is told only as a change of the root window;
// its stream ends all the same.
TEST_F(X11ScreenTest, StreamEndsWhenItsVirtualMonitorIsRemoved) {
    client_.add_monitor("OV-RIGHT", 160, 0, 160, 240, false);
    auto services = open();
    auto displays = services.displays->displays();
    ASSERT_TRUE(displays && displays->size() == 2);
    auto right = (*displays)[0].id == client_.atom("OV-RIGHT") ? (*displays)[0] : (*displays)[1];
    auto [stream, delivered] = start_recording(services, right, StreamConfig{right.width, right.height});
    ASSERT_TRUE(stream);
    ASSERT_TRUE(delivered->wait_for(5s, [&] { return !delivered->pictures.empty(); }));
    client_.remove_monitor("OV-RIGHT");
    EXPECT_TRUE(delivered->wait_for(5s, [&] { return delivered->output_destroyed; }));
    EXPECT_TRUE(stream->stop_capture());
}

// The stream lends its pictures: one held by the reader stays as it was
// while the screen changes, later ones go elsewhere, and when the reader
// holds the one it works on and one waiting, the stream grabs nothing more
// until one comes back, and then grabs the screen as it is by then: no
// queue of stale pictures builds up behind a slow reader.
TEST_F(X11ScreenTest, LentPicturesStayUnchangedUntilReleased) {
    client_.fill(0, 0, 320, 240, 0x0000FF);
    auto services = open();
    auto displays = services.displays->displays();
    ASSERT_TRUE(displays && !displays->empty());
    auto delivered = std::make_shared<Delivered>();
    delivered->keep_lent = true;
    auto made = services.streams->create_stream(displays->front(), StreamConfig{320, 240});
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->add_output(std::make_unique<RecordingOutput>(delivered)));
    ASSERT_TRUE((*made)->start_capture());
    ASSERT_TRUE(delivered->wait_for(5s, [&] { return delivered->lent.size() == 1; }));

    std::size_t count = 1;
    for (std::uint32_t i = 0; count < 12; ++i, ++count) {
        client_.fill(0, 0, 320, 240, 0x010101 * (i + 1));
        if (!delivered->wait_for(1s, [&] { return delivered->lent.size() > count; })) break;
    }
    std::unique_lock lock(delivered->mu);
    // Every place the stream grabs into is held: no more pictures.
    ASSERT_EQ(delivered->lent.size(), 2u);
    std::set<const std::uint8_t*> places;
    for (const auto& p : delivered->lent) {
        ASSERT_TRUE(p.owner);
        EXPECT_EQ(p.layout, PixelLayout::bgra);
        places.insert(p.data);
    }
    EXPECT_EQ(places.size(), delivered->lent.size());
    const PixelView& first = delivered->lent.front();
    EXPECT_EQ(first.data[0], 0xFF);  // still the first picture's blue
    EXPECT_EQ(first.data[3], 0xFF);  // made opaque
    const std::size_t held = delivered->lent.size();
    const std::uint8_t* reused = first.data;
    lock.unlock();
    client_.fill(0, 0, 320, 240, 0x00FF00);  // the screen changes on
    lock.lock();
    delivered->lent.erase(delivered->lent.begin());
    lock.unlock();

    // One place back: the screen as it is now is grabbed into it.
    ASSERT_TRUE(delivered->wait_for(2s, [&] { return delivered->lent.size() == held; }));
    lock.lock();
    EXPECT_EQ(delivered->lent.back().data, reused);
    const std::uint8_t* newest = delivered->lent.back().data;
    EXPECT_EQ(newest[0], 0x00);  // green in B,G,R order
    EXPECT_EQ(newest[1], 0xFF);
    EXPECT_EQ(newest[2], 0x00);
    delivered->lent.clear();
    lock.unlock();
    EXPECT_TRUE((*made)->stop_capture());
}

// Another monitor's layout changing while this one is drawn on: the layout
// check's round trip may read the one damage notice before the stream waits,
// and the stream must still see it, not sleep on a stale picture.
TEST_F(X11ScreenTest, StreamKeepsDeliveringWhileAnotherMonitorChanges) {
    auto services = open();
    auto displays = services.displays->displays();
    ASSERT_TRUE(displays && displays->size() == 1);
    auto [stream, delivered] = start_recording(services, displays->front(), StreamConfig{320, 240});
    ASSERT_TRUE(stream);
    ASSERT_TRUE(delivered->wait_for(5s, [&] { return !delivered->pictures.empty(); }));

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::size_t seen = 0;
        {
            std::lock_guard lock(delivered->mu);
            seen = delivered->pictures.size();
        }
        if (round % 2 == 0)
            client_.add_monitor("OV-OTHER", 0, 0, 100, 100, false);
        else
            client_.remove_monitor("OV-OTHER");
        client_.fill(200, 100, 10, 10, round % 2 ? 0xFF0000 : 0x00FF00);
        // Nothing else happens on the display until the picture comes.
        ASSERT_TRUE(delivered->wait_for(2s, [&] { return delivered->pictures.size() > seen; }));
        ASSERT_FALSE(delivered->output_destroyed);
    }
    EXPECT_TRUE(stream->stop_capture());
}

TEST_F(X11ScreenTest, ScreenSaverCountsAsLocked) {
    auto services = open();
    EXPECT_FALSE(services.lock_state->screen_locked());
    client_.force_screen_saver(true);
    EXPECT_TRUE(services.lock_state->screen_locked());
    client_.force_screen_saver(false);
    EXPECT_FALSE(services.lock_state->screen_locked());
}

TEST_F(X11ScreenTest, LostServerEndsTheStreamWithoutEndingTheProcess) {
    auto services = open();
    auto displays = services.displays->displays();
    ASSERT_TRUE(displays && !displays->empty());
    auto [stream, delivered] = start_recording(services, displays->front(), StreamConfig{320, 240});
    ASSERT_TRUE(stream);
    ASSERT_TRUE(delivered->wait_for(5s, [&] { return !delivered->pictures.empty(); }));

    server_.reset();  // the X server goes away under every connection
    EXPECT_TRUE(delivered->wait_for(5s, [&] { return delivered->output_destroyed; }));
    EXPECT_FALSE(services.displays->displays());
    EXPECT_FALSE(services.lock_state->screen_locked());
    EXPECT_TRUE(stream->stop_capture());
}

TEST(X11ScreenOpen, RefusesAMissingOrUnnamedDisplay) {
    EXPECT_FALSE(open_screen_services(""));
    EXPECT_FALSE(open_screen_services(":987"));
}

}  // namespace
}  // namespace ov::platform::screen
