#include "ov/host_engine/primary_writer.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine_log.h"
#include "ov/host_engine/session_frame.h"

namespace ov::host_engine {

namespace {

bool ended(const std::optional<transport::SendPathFigures>& figures) {
    return figures && figures->ended;
}

asio::awaitable<void> sleep_until(PrimaryWriter::Clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

PrimaryWriter::PrimaryWriter(e2e_crypto::AeadKey key, SendStream relay, Hooks hooks)
    : key_(std::move(key)), current_(std::move(relay)), hooks_(std::move(hooks)) {}

void PrimaryWriter::offer(VideoPacer::Frame frame) {
    pacer_.offer(std::move(frame), Clock::now());
}

asio::awaitable<Status> PrimaryWriter::send_video() {
    for (;;) {
        const auto figures = current_->path_figures();
        // Nothing tells the writer that the direct path has ended but its
        // figures (no write fails while video waits for the path), so it
        // leaves the path on them as on a failed write.
        if (ended(figures) && fall_back(Error("the direct stream can carry nothing more"))) continue;
        auto frame = pacer_.next(figures, Clock::now());
        if (!frame) break;
        auto sent = co_await host_engine::write_frame(
            *current_, key_, sealing_, frame->pts_us,
            frame->keyframe ? VIDEO_FLAG_KEYFRAME : VIDEO_FLAG_DELTA, frame->data);
        if (sent) {
            if (hooks_.picture_sent) hooks_.picture_sent(*frame);
        } else if (!fall_back(sent.error())) {
            co_return sent;
        }
    }
    tell_source();
    co_return Status{};
}

asio::awaitable<Status> PrimaryWriter::write(const Write& write) {
    auto sent = co_await write(*current_, key_, sealing_);
    if (sent || fall_back(sent.error())) co_return Status{};
    co_return sent;
}

asio::awaitable<Status> PrimaryWriter::write_frame(std::uint64_t pts_us, std::uint32_t flags,
                                                   std::span<const std::uint8_t> payload) {
    // A named local, not a temporary inside the co_await: GCC 12 destroys
    // such temporaries twice.
    const Write frame = [&](transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                            transport::SealBuffer& sealing) {
        return host_engine::write_frame(stream, key, sealing, pts_us, flags, payload);
    };
    co_return co_await write(frame);
}

asio::awaitable<Status> PrimaryWriter::write_keepalive(transport::SendHalf& direct) {
    co_return co_await host_engine::write_frame(direct, key_, sealing_, 0, VIDEO_FLAG_DELTA, {});
}

void PrimaryWriter::take_direct(SendStream direct) {
    standby_ = std::move(current_);
    current_ = std::move(direct);
    on_direct_ = true;
    // A fresh connection: what the relay's path showed of the line is not
    // this one's.
    pacer_.path_changed(Clock::now());
}

bool PrimaryWriter::fall_back(const Error& why) {
    if (!on_direct_ || fallback_used_ || !standby_) return false;
    hooks_.fell_back(why);
    current_ = std::move(standby_);
    on_direct_ = false;
    fallback_used_ = true;
    pacer_.path_changed(Clock::now());
    // The viewer's decoder lost what the direct path held; a key frame
    // repairs the picture.
    hooks_.ask_keyframe();
    return true;
}

void PrimaryWriter::tell_source() {
    const auto request = pacer_.source_request();
    if (request != told_) {
        hooks_.ask_source(request);
        told_ = request;
    }
    if (pacer_.take_keyframe_request(Clock::now())) {
        engine_log().debug("stale video dropped; asking the source for a key frame", "dropped",
                           pacer_.counts().dropped);
        hooks_.ask_keyframe();
    }
}

void PrimaryWriter::add_waits(std::vector<asio::awaitable<void>>& waits) {
    // A stream that can carry nothing more has nothing to drain: its wait
    // ends at once, so a drain target kept for it would turn the caller's
    // loop into a spin. The pacer gives none for it once it has seen its
    // figures; this holds even where it has not yet, and the next
    // send_video() writes (and fails) or falls back instead.
    const auto drain_to = pacer_.drain_target();
    if (drain_to && !ended(current_->path_figures())) waits.push_back(current_->drained_to(*drain_to));
    if (const auto at = pacer_.next_deadline()) waits.push_back(sleep_until(*at));
}

asio::awaitable<void> PrimaryWriter::finish() {
    for (SendStream* stream : {&standby_, &current_}) {
        if (!*stream) continue;
        auto finished = co_await (*stream)->finish();
        (void)finished;  // the viewer may be gone already; nothing to do about it
        stream->reset();
    }
}

}  // namespace ov::host_engine
