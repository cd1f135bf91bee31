/*
 * Turns an agent event into at most one encrypted frame on the stream it is given, with a flag
 * that tells the viewer how to read the payload. Pictures, audio, PNG images, clipboard text and
 * cursor updates go as bytes, while structured records become JSON first. The caller's policy is
 * asked before clipboard content or a file list goes out. Stream, key and buffer are borrowed
 * across every suspension, so they must outlive the awaited call, and calls that share them must
 * run one after another.
 */
#include "ov/host_engine/event_forwarding.h"

#include <span>
#include <string_view>
#include <type_traits>

#include "engine_log.h"
#include "ov/host_engine/session_frame.h"
#include "ov/proto/host_control.h"
#include "ov/proto/json.h"
#include "ov/proto/viewer_records.h"

namespace ov::host_engine {

namespace {

using host_ipc::AgentEvent;

// A view, not a copy: the text must stay alive until the write that uses it has finished.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The JSON payloads go through the one writer of the system; it has no
// failure for these types, so there is nothing to report as "encode …".
template <class T>
asio::awaitable<Status> write_json(transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                   transport::SealBuffer& buffer, std::uint32_t flags, const T& payload) {
    // Kept as a local so that the bytes live in this coroutine's frame while write_frame is
    // suspended.
    const std::string text = proto::to_json(payload);
    // The 0 stands where pictures and audio pass their pts_us; these records carry no time of
    // their own.
    co_return co_await write_frame(stream, key, buffer, 0, flags, bytes_of(text));
}

}  // namespace

// The event is taken by value, so this coroutine owns it and the spans into its data stay valid
// while a write is suspended. A failed status comes only from a write. An event that is dropped,
// by policy or because it does not belong here, returns success, so the caller cannot tell it from
// one that was sent.
asio::awaitable<Status> forward_agent_event(AgentEvent event, transport::SendHalf& stream,
                                            e2e_crypto::AeadKey& key, transport::SealBuffer& buffer,
                                            ForwardPolicy policy) {
    const auto& log = engine_log();
    auto& v = event.variant();
    // Neither event holds anything for the viewer, so nothing is written.
    if (std::holds_alternative<AgentEvent::Heartbeat>(v) || std::holds_alternative<AgentEvent::Exiting>(v)) {
        log.debug("agent heartbeat / exiting noted");
        co_return Status{};
    }
    // The key frame mark travels only in the flag; the picture's bytes and its time go through
    // unchanged.
    if (auto* e = std::get_if<AgentEvent::Frame>(&v))
        co_return co_await write_frame(stream, key, buffer, e->pts_us,
                                       e->keyframe ? VIDEO_FLAG_KEYFRAME : VIDEO_FLAG_DELTA, e->data);
    if (auto* e = std::get_if<AgentEvent::Audio>(&v))
        co_return co_await write_frame(stream, key, buffer, e->pts_us, VIDEO_FLAG_AUDIO, e->encoded);
    if (auto* e = std::get_if<AgentEvent::CursorChanged>(&v)) {
        // The payload is this single byte, read through a span, so it has to be a named local that
        // outlives the write.
        const std::uint8_t index = proto::cursor_kind_index(e->cursor);
        co_return co_await write_frame(stream, key, buffer, 0, VIDEO_FLAG_CURSOR_KIND, std::span(&index, 1));
    }
    if (auto* e = std::get_if<AgentEvent::CursorPosition>(&v)) {
        const auto payload = cursor_position_payload(e->x, e->y);
        co_return co_await write_frame(stream, key, buffer, 0, VIDEO_FLAG_CURSOR_POSITION, payload);
    }
    if (auto* e = std::get_if<AgentEvent::MonitorsChanged>(&v))
        co_return co_await write_json(stream, key, buffer, VIDEO_FLAG_MONITORS, e->list);
    // Payload records are named locals, never temporaries inside the
    // co_await: GCC 12 destroys such temporaries twice.
    if (auto* e = std::get_if<AgentEvent::EncoderInfo>(&v)) {
        // Moving out of the event is fine here: the event belongs to this call, and the branch
        // returns without looking at it again.
        const proto::EncoderInfo info{std::move(e->backend), e->hardware};
        co_return co_await write_json(stream, key, buffer, VIDEO_FLAG_ENCODER_INFO, info);
    }
    if (auto* e = std::get_if<AgentEvent::HostLocked>(&v)) {
        const proto::HostLockState state{e->locked};
        co_return co_await write_json(stream, key, buffer, VIDEO_FLAG_HOST_LOCKED, state);
    }
    if (auto* e = std::get_if<AgentEvent::CursorImage>(&v)) {
        // The PNG is moved rather than copied, so e->png must not be used after this line.
        const proto::CursorImage image{std::move(e->png), e->hotspot_x, e->hotspot_y};
        co_return co_await write_json(stream, key, buffer, VIDEO_FLAG_CURSOR_IMAGE, image);
    }
    if (auto* e = std::get_if<AgentEvent::ClipboardChanged>(&v)) {
        // Checked before the write, so refused text never reaches the stream; the log line leaves
        // the text out as well.
        if (!allowed(policy.allow_clipboard)) {
            log.debug("host clipboard change dropped (allow_clipboard=false policy)");
            co_return Status{};
        }
        co_return co_await write_frame(stream, key, buffer, 0, VIDEO_FLAG_CLIPBOARD_TEXT, bytes_of(e->text));
    }
    if (auto* e = std::get_if<AgentEvent::ClipboardImageChanged>(&v)) {
        if (!allowed(policy.allow_clipboard)) {
            log.debug("host clipboard image dropped (allow_clipboard=false policy)");
            co_return Status{};
        }
        auto sent = co_await write_frame(stream, key, buffer, 0, VIDEO_FLAG_CLIPBOARD_IMAGE, e->png);
        // The size can still be read because the write only borrowed the PNG, unlike the cursor
        // image above, which is moved away.
        if (sent) log.info("forward_agent_event: sent VIDEO_FLAG_CLIPBOARD_IMAGE frame (host→viewer)", "bytes",
                           e->png.size());
        co_return sent;
    }
    if (auto* e = std::get_if<AgentEvent::ClipboardFileList>(&v)) {
        // The list comes from the clipboard but falls under the file transfer policy: with
        // allow_clipboard off and allow_file_transfer on, it is still sent.
        if (!allowed(policy.allow_file_transfer)) {
            log.debug("host clipboard file list dropped (allow_file_transfer=false policy)", "n", e->files.size());
            co_return Status{};
        }
        // Serialised here instead of through write_json because the log line below needs the
        // length of the text.
        const std::string text = proto::to_json(e->files);
        auto sent = co_await write_frame(stream, key, buffer, 0, VIDEO_FLAG_CLIPBOARD_FILES, bytes_of(text));
        if (sent)
            log.info("forward_agent_event: sent VIDEO_FLAG_CLIPBOARD_FILES frame (host→viewer)", "n", e->files.size(),
                     "bytes", text.size());
        co_return sent;
    }
    if (auto* e = std::get_if<AgentEvent::FileOpResponse>(&v)) {
        // Replies about files do not belong on the primary stream; the session has separate keys
        // for a file-operation stream. One that lands here is logged and dropped, and the success
        // returned keeps it from looking like a broken stream.
        log.warn("forward_agent_event: FileOpResponse hit primary-stream path; dropping", "request_id",
                 e->resp.request_id);
        co_return Status{};
    }
    if (auto* e = std::get_if<AgentEvent::FileTransferAck>(&v)) {
        log.warn("forward_agent_event: FileTransferAck hit primary-stream path; dropping", "transfer_id",
                 e->transfer_id);
        co_return Status{};
    }
    if (auto* e = std::get_if<AgentEvent::FileTransferChunk>(&v)) {
        log.warn("forward_agent_event: FileTransferChunk hit primary-stream path; dropping", "transfer_id",
                 e->transfer_id);
        co_return Status{};
    }
    // Reached by an event that no branch above names. It vanishes without a log line, so a new
    // event type needs its own branch before the viewer sees it.
    co_return Status{};
}

// Answers a host control command on the same stream and in the same JSON form as the events. Both
// strings are taken by value and moved into the record, so nothing of the caller's text has to
// survive the suspension.
asio::awaitable<Status> forward_host_control_result(std::string cmd, std::optional<std::string> error,
                                                    transport::SendHalf& stream, e2e_crypto::AeadKey& key,
                                                    transport::SealBuffer& buffer) {
    const proto::HostControlResult result{std::move(cmd), std::move(error)};
    co_return co_await write_json(stream, key, buffer, VIDEO_FLAG_HOST_CONTROL_RESULT, result);
}

}  // namespace ov::host_engine
