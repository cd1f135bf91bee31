// A scripted screen backend: displays, modes and a lock state the test sets,
// and streams whose pictures the test delivers by hand.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ov/platform/screen/screen_services.h"

namespace ov::capture::testing {

using namespace ov::platform::screen;

// One object plays four backend roles, answering from public fields that the tests fill and read
// directly. Each stream it creates shares a StreamRecord with the streams list, so a test can
// still inspect a stream after the code under test has destroyed it.
class FakeScreen final : public DisplaySource,
                         public DisplayModeControl,
                         public LockStateProbe,
                         public CaptureStreamFactory,
                         public std::enable_shared_from_this<FakeScreen> {
public:
    // The output is owned here and not by FakeStream, so that deliver can reach it. A null output
    // means there is nobody to deliver to: none was accepted, or the stream was closed, stopped or
    // destroyed.
    struct StreamRecord {
        DisplayDesc display;
        StreamConfig config;
        std::unique_ptr<FrameOutput> output;
        bool started = false;
        bool stopped = false;
    };

    // --- script ---
    std::vector<DisplayDesc> display_list;
    // This and the other optional errors stay in force for every matching call until the test
    // resets them.
    std::optional<Error> displays_error;
    int displays_calls = 0;
    bool locked = false;
    int lock_probes = 0;
    std::optional<Error> create_error;
    std::optional<Error> start_error;
    bool refuse_output = false;
    std::vector<std::shared_ptr<StreamRecord>> streams;  // every stream made, oldest first
    std::vector<std::string> events;                     // "start N" / "stop N"

    std::map<std::uint32_t, std::vector<DisplayMode>> mode_lists;
    std::map<std::uint32_t, DisplayMode> current;
    std::optional<Error> modes_error, set_error;
    std::vector<std::pair<std::uint32_t, DisplayMode>> set_calls;

    // Delivers a picture to the newest stream's output.
    void deliver(const PixelView& view) {
        // Needs at least one stream, since back() on an empty vector is undefined. Pictures for a
        // stream that is not running or has no output are dropped silently.
        auto& s = *streams.back();
        if (s.output && s.started && !s.stopped) s.output->on_frame(view);
    }
    // The newest stream loses its producer.
    void close_newest() { streams.back()->output.reset(); }
    // The newest stream ends because its display's layout changed.
    void end_newest_for_layout_change() {
        // The output is told first, because close_newest destroys it; without the notice the end
        // would look like a lost producer.
        if (streams.back()->output) streams.back()->output->on_layout_changed();
        close_newest();
    }

    ScreenServices services() {
        // Works only when a shared_ptr owns the fake, as with make_shared; otherwise
        // shared_from_this throws std::bad_weak_ptr.
        auto self = shared_from_this();
        return ScreenServices{self, self, self, self, nullptr};
    }

    // --- DisplaySource ---
    Result<std::vector<DisplayDesc>> displays() override {
        // Counted before the error check, so failed reads are included.
        ++displays_calls;
        if (displays_error) return fail(*displays_error);
        return display_list;
    }
    // Takes the first display in the list whatever its primary flag says, and 0 when the list is
    // empty.
    std::uint32_t main_display_id() override { return display_list.empty() ? 0 : display_list.front().id; }

    // --- DisplayModeControl ---
    Result<std::vector<DisplayMode>> modes(std::uint32_t id) override {
        if (modes_error) return fail(*modes_error);
        // An unscripted id gets an empty list, not an error; operator[] also adds that entry to
        // the map.
        return mode_lists[id];
    }
    Result<std::optional<DisplayMode>> current_mode(std::uint32_t id) override {
        auto it = current.find(id);
        if (it == current.end()) return std::optional<DisplayMode>{};
        return std::optional<DisplayMode>(it->second);
    }
    ov::Status set_mode(std::uint32_t id, const DisplayMode& mode) override {
        // Logged before the refusal check, so set_calls holds every attempt, while current changes
        // only on success.
        set_calls.emplace_back(id, mode);
        if (set_error) return fail(*set_error);
        current[id] = mode;
        return {};
    }

    // --- LockStateProbe ---
    bool screen_locked() override {
        ++lock_probes;
        return locked;
    }

    // --- CaptureStreamFactory ---
    Result<std::unique_ptr<CaptureStream>> create_stream(const DisplayDesc& d, const StreamConfig& c) override;
};

// Keeps a plain reference to the screen, which must therefore outlive calls to the methods below.
class FakeStream final : public CaptureStream {
public:
    FakeStream(FakeScreen& screen, std::shared_ptr<FakeScreen::StreamRecord> rec, int index)
        : screen_(screen), rec_(std::move(rec)), index_(index) {}
    // The record lives on in streams, so the output has to be dropped here or it would outlast its
    // stream. No stop event is logged.
    ~FakeStream() override { rec_->output.reset(); }
    ov::Status add_output(std::unique_ptr<FrameOutput> output) override {
        // On refusal the output is destroyed with the parameter and the record's stays null, yet
        // start_capture can still succeed.
        if (screen_.refuse_output) return fail("output refused");
        rec_->output = std::move(output);
        return {};
    }
    ov::Status start_capture() override {
        // A refused start logs no event, but its record is already in streams and counts in the
        // size.
        if (screen_.start_error) return fail(*screen_.start_error);
        rec_->started = true;
        screen_.events.push_back("start " + std::to_string(index_));
        return {};
    }
    ov::Status stop_capture() override {
        rec_->stopped = true;
        rec_->output.reset();
        screen_.events.push_back("stop " + std::to_string(index_));
        return {};
    }

private:
    FakeScreen& screen_;
    std::shared_ptr<FakeScreen::StreamRecord> rec_;
    int index_;
};

inline Result<std::unique_ptr<CaptureStream>> FakeScreen::create_stream(const DisplayDesc& d, const StreamConfig& c) {
    // Fails before a record is made, so streams does not grow.
    if (create_error) return fail(*create_error);
    auto rec = std::make_shared<StreamRecord>();
    rec->display = d;
    rec->config = c;
    streams.push_back(rec);
    // The size is read after the push, so numbering starts at 1, as in "start 1".
    return std::unique_ptr<CaptureStream>(std::make_unique<FakeStream>(*this, rec, static_cast<int>(streams.size())));
}

// A BGRA picture whose pixel i holds the bytes (i, tag, 0, 0xFF), row padding 0xEE.
inline std::vector<std::uint8_t> picture_bytes(std::uint32_t w, std::uint32_t h, std::size_t stride, std::uint8_t tag) {
    std::vector<std::uint8_t> px(stride * h, 0xEE);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Needs stride >= w * 4, or rows overlap and the last one can run past the buffer.
            // With w = 4 and stride = 16, the pixel at x = 2, y = 1 starts at byte 24 and holds
            // index 6; the index wraps after 255.
            auto* p = px.data() + y * stride + x * 4;
            p[0] = static_cast<std::uint8_t>(y * w + x);
            p[1] = tag;
            p[2] = 0;
            p[3] = 0xFF;
        }
    return px;
}

}  // namespace ov::capture::testing
