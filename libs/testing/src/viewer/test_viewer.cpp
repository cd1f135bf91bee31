/*
 * Lets test code drive and observe a viewer whose work runs on a thread of its own. Actions hand a
 * coroutine or closure to impl_->io, so connections and streams are touched only by the thread
 * that owns them. Observers copy state out under impl_->mu, and the waits sleep on impl_->cv,
 * which the frame handlers notify after changing that state.
 */
#include "ov/testing/test_viewer.h"

#include "ov/proto/json.h"
#include "viewer_impl.h"

namespace ov::testing {

// Rows are stored top to bottom without padding, three bytes a pixel: in a picture 4 wide, (1, 2)
// starts at byte (2 * 4 + 1) * 3 = 27. There is no range check, so the caller must keep x and y
// inside the picture.
std::array<std::uint8_t, 3> Picture::at(int x, int y) const {
    const auto* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
}

TestViewer::TestViewer() : TestViewer(Callbacks{}) {}

TestViewer::TestViewer(Callbacks callbacks) : impl_(std::make_unique<Impl>(std::move(callbacks))) {}

// The connections belong to the viewer's thread, so the closing is passed to the io shutdown
// instead of being done here. The relay and the endpoint may still be null if no join got that
// far. The endpoint is closed last, after the connections have been given their close reason.
TestViewer::~TestViewer() {
    auto* impl = impl_.get();
    impl->io.shutdown([impl] {
        for (auto& c : impl->direct_conns) c->close(0, "viewer gone");
        if (impl->relay) impl->relay->close(0, "viewer gone");
        if (impl->endpoint) impl->endpoint->close();
    });
}

Status TestViewer::join(const JoinOptions& options, std::chrono::milliseconds timeout) {
    return impl_->io.call("join", impl_->join(options, timeout), timeout);
}

std::array<std::uint8_t, 32> TestViewer::public_key() const {
    std::lock_guard lock(impl_->mu);
    return impl_->own_public;
}

std::array<std::uint8_t, 32> TestViewer::host_public_key() const {
    std::lock_guard lock(impl_->mu);
    return impl_->host_public;
}

std::vector<std::string> TestViewer::relay_messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->relay_messages;
}

Status TestViewer::send_input(const proto::InputEvent& event, std::chrono::milliseconds timeout) {
    const std::string text = proto::to_json(event);
    return send_raw_input(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), timeout);
}

// All events are serialised first and sent by one coroutine, one record per event in the given
// order. The timeout covers the whole batch, not each event.
Status TestViewer::send_inputs(std::span<const proto::InputEvent> events, std::chrono::milliseconds timeout) {
    std::vector<std::vector<std::uint8_t>> records;
    records.reserve(events.size());
    for (const auto& event : events) {
        const std::string text = proto::to_json(event);
        records.emplace_back(text.begin(), text.end());
    }
    return impl_->io.call("send input", impl_->send_primary(std::move(records)), timeout);
}

Status TestViewer::send_host_control(const proto::HostControlCmd& cmd, std::chrono::milliseconds timeout) {
    return send_input(proto::InputEvent{proto::InputEvent::HostControl{cmd}}, timeout);
}

// Sends the bytes as one record without checking that they are valid JSON, so a test can send
// malformed input. They are copied because send_primary takes vectors of its own.
Status TestViewer::send_raw_input(std::span<const std::uint8_t> plaintext, std::chrono::milliseconds timeout) {
    std::vector<std::vector<std::uint8_t>> records{{plaintext.begin(), plaintext.end()}};
    return impl_->io.call("send input", impl_->send_primary(std::move(records)), timeout);
}

Status TestViewer::send_swap_marker(std::chrono::milliseconds timeout) {
    return impl_->io.call("send SwapMarker", impl_->swap_input(), timeout);
}

Status TestViewer::send_file_stream(const proto::FileStreamClient& message, std::chrono::milliseconds timeout) {
    const std::string text = proto::to_json(message);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return impl_->io.call("send file-operation message", impl_->send_file(std::move(bytes)), timeout);
}

void TestViewer::close_direct_path() {
    auto* impl = impl_.get();
    impl->io.run_sync([impl] { impl->close_direct(); });
}

// Closes the relay connection alone; direct connections and the endpoint are left as they are.
// Without a relay connection it does nothing.
void TestViewer::close() {
    auto* impl = impl_.get();
    impl->io.run_sync([impl] {
        if (impl->relay) impl->relay->close(0, "closed by test viewer");
    });
}

// The pumps look at this flag before each read, so a pump already waiting for a record still
// queues that one before it stops. Records queued earlier are still handled too.
void TestViewer::pause_reading() {
    auto* impl = impl_.get();
    impl->io.run_sync([impl] { impl->reading_paused = true; });
}

void TestViewer::resume_reading() {
    auto* impl = impl_.get();
    impl->io.run_sync([impl] {
        // Cleared before the timers are cancelled: a woken pump tests the flag again and would go
        // back to sleep if it were still set. Each pump removes its own timer from the list when
        // it resumes, which is after this loop, since both run on the viewer's thread.
        impl->reading_paused = false;
        for (auto* t : impl->paused_pumps) t->cancel();
    });
}

void TestViewer::stop_relay_primary() {
    auto* impl = impl_.get();
    impl->io.run_sync([impl] {
        if (impl->relay_recv) impl->relay_recv->stop(0);
    });
}

std::optional<std::string> TestViewer::relay_end() const {
    std::lock_guard lock(impl_->mu);
    return impl_->relay_end;
}

std::vector<std::string> TestViewer::direct_ends() const {
    std::lock_guard lock(impl_->mu);
    return impl_->direct_ends;
}

ViewerStats TestViewer::stats() const {
    std::lock_guard lock(impl_->mu);
    return impl_->stats;
}

std::vector<std::string> TestViewer::faults() const {
    std::lock_guard lock(impl_->mu);
    return impl_->faults;
}

std::optional<std::string> TestViewer::primary_end() const {
    std::lock_guard lock(impl_->mu);
    return impl_->primary_end;
}

// Returns a full copy, so the picture stays valid after newer ones push it out of the queue.
std::optional<Picture> TestViewer::latest_picture() const {
    std::lock_guard lock(impl_->mu);
    if (impl_->recent_pictures.empty()) return std::nullopt;
    return *impl_->recent_pictures.back();
}

// Each getter copies its member while the lock is held, so the caller gets a consistent snapshot
// that later frames do not change. Two getters called in a row may still see different moments.
#define OV_VIEWER_GETTER(type, name, member)       \
    type TestViewer::name() const {                \
        std::lock_guard lock(impl_->mu);           \
        return impl_->member;                      \
    }
OV_VIEWER_GETTER(std::vector<VideoArrival>, video_arrivals, arrivals)
OV_VIEWER_GETTER(std::optional<proto::CursorKind>, cursor_kind, cursor_kind)
OV_VIEWER_GETTER(std::optional<proto::CursorImage>, cursor_image, cursor_image)
OV_VIEWER_GETTER(std::optional<proto::MonitorList>, monitors, monitors)
OV_VIEWER_GETTER(std::optional<proto::EncoderInfo>, encoder_info, encoder_info)
OV_VIEWER_GETTER(std::optional<bool>, host_locked, host_locked)
OV_VIEWER_GETTER(std::vector<proto::HostControlResult>, host_control_results, results)
OV_VIEWER_GETTER(std::vector<std::string>, clipboard_texts, clipboard_texts)
OV_VIEWER_GETTER(std::vector<std::vector<std::uint8_t>>, clipboard_images, clipboard_images)
OV_VIEWER_GETTER(std::vector<proto::ClipboardFileList>, clipboard_file_lists, clipboard_files)
OV_VIEWER_GETTER(std::vector<JsonRecord>, json_records, json_records)
OV_VIEWER_GETTER(std::vector<std::string>, file_stream_messages, file_messages)
#undef OV_VIEWER_GETTER

std::vector<float> TestViewer::recent_audio() const {
    // Copies the deque oldest sample first, left and right interleaved.
    std::lock_guard lock(impl_->mu);
    return {impl_->recent_pcm.begin(), impl_->recent_pcm.end()};
}

std::optional<std::pair<float, float>> TestViewer::cursor_position() const {
    std::lock_guard lock(impl_->mu);
    return impl_->cursor_position;
}

// Runs pred on pictures in arrival order and returns a copy of the first match. The deadline is
// fixed once at the start, so pictures that do not match do not extend the wait. Pictures dropped
// from the queue while pred runs are not seen, so a slow pred can skip some.
Result<Picture> TestViewer::wait_for_frame(std::function<bool(const Picture&)> pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint64_t checked = 0;
    std::unique_lock lock(impl_->mu);
    // Only the latest picture counts at first; after that every new one.
    if (!impl_->recent_pictures.empty()) checked = impl_->recent_pictures.back()->index - 1;
    for (;;) {
        // Shared pointers keep these pictures alive without the lock, even if the viewer's thread
        // drops them from the queue meanwhile.
        std::vector<std::shared_ptr<const Picture>> fresh;
        for (const auto& p : impl_->recent_pictures)
            if (p->index > checked) fresh.push_back(p);
        if (!fresh.empty()) checked = fresh.back()->index;
        // The lock is released so that pred can take its time without stalling the viewer's
        // thread, and may itself call getters that lock mu.
        lock.unlock();
        for (const auto& p : fresh)
            if (pred(*p)) return *p;
        lock.lock();
        // The condition is tested before sleeping, so a picture that arrived while pred ran is
        // picked up at once although its notification has passed.
        const bool more = impl_->cv.wait_until(lock, deadline, [&] {
            return !impl_->recent_pictures.empty() && impl_->recent_pictures.back()->index > checked;
        });
        if (!more)
            return fail("wait for a matching picture: timed out after " + std::to_string(timeout.count()) + " ms (" +
                        std::to_string(impl_->stats.pictures) + " pictures decoded)");
    }
}

// Unlike in wait_for_frame, pred runs with mu held: it must be quick and must not call a getter,
// which would lock the same mutex again. A condition that already holds returns without waiting.
Status TestViewer::wait_for(std::function<bool(const ViewerStats&)> pred, std::chrono::milliseconds timeout,
                            std::string what) {
    std::unique_lock lock(impl_->mu);
    if (impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->stats); })) return {};
    return fail(what + ": timed out after " + std::to_string(timeout.count()) + " ms");
}

// The count is the total since the viewer was created, not since this call: with 40 packets
// received, a count of 50 waits for 10 more.
Status TestViewer::wait_for_audio(std::uint64_t count, std::chrono::milliseconds timeout) {
    return wait_for([count](const ViewerStats& s) { return s.audio_packets >= count; }, timeout,
                    "wait for " + std::to_string(count) + " audio packets");
}

// Succeeds once the first record of the direct stream has opened. The flag is cleared again when
// that stream ends, so success describes that moment only.
Status TestViewer::wait_for_direct(std::chrono::milliseconds timeout) {
    return wait_for([](const ViewerStats& s) { return s.on_direct; }, timeout, "wait for the direct path");
}

}  // namespace ov::testing
