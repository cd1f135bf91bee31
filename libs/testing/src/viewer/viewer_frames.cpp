// What the viewer does with each session frame it opened: decode, keep,
// count, and record as a fault whatever a viewer could not use.
#include <bit>
#include <cstring>

#include "ov/base/log.h"
#include "ov/proto/json.h"
#include "viewer_impl.h"

namespace ov::testing {

namespace {

// Also limits how far wait_for_frame can fall behind before it misses pictures.
constexpr std::size_t kRecentPictures = 8;
// Once this is reached, later arrivals are not listed, while the frame counters go on.
constexpr std::size_t kMaxArrivals = 100000;
// Counts single floats, so 96000 of them, not sample pairs.
constexpr std::size_t kRecentAudio = 48000 * 2;  // one second of stereo

std::string text_of(std::span<const std::uint8_t> payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Big-endian, unlike the frame header: bytes 3F 80 00 00 give 1.0. Needs at least four bytes.
float be_float(std::span<const std::uint8_t> b) {
    std::uint32_t bits = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    return std::bit_cast<float>(bits);
}

}  // namespace

// Expects a frame that parse_session_frame has accepted, since the cursor cases index the payload
// without checking its size. Most kinds change their value and its counter inside one update, so a
// test woken by the counter finds the value already there.
void TestViewer::Impl::on_primary_frame(const detail::SessionFrame& frame, bool on_direct) {
    using namespace detail;
    if (frame.video()) {
        // Stops here so that the empty payload neither counts as a video frame nor reaches the
        // decoder.
        if (frame.keepalive()) {
            update([](ViewerStats& s) { ++s.keepalives; });
            return;
        }
        on_video(frame, on_direct);
        return;
    }
    const std::string json = text_of(frame.payload);
    // Takes mu itself, so it must not be called from inside an update, which already holds it.
    auto keep_json = [&] {
        std::lock_guard lock(mu);
        json_records.push_back({frame.flags, json});
    };
    // Parses one JSON payload; a failure is the host's fault.
    auto parse = [&]<class T>(std::optional<T>& out) {
        auto value = proto::from_json<T>(json);
        if (!value) {
            fault(kind_name(frame.flags) + " payload does not parse: " + value.error().to_string());
            return false;
        }
        out = std::move(*value);
        // Runs before the caller's update, so the raw text is already listed when the kind's
        // counter goes up. Text that does not parse is not listed.
        keep_json();
        return true;
    };
    switch (frame.flags) {
        case kFlagCursorKind:
            update([&](ViewerStats& s) {
                // The parser has made sure of one byte with a value below 14.
                cursor_kind = proto::cursor_kind_from_index(frame.payload[0]);
                ++s.cursor_kinds;
            });
            return;
        case kFlagCursorPosition:
            update([&](ViewerStats& s) {
                cursor_position = std::pair(be_float(frame.payload.subspan(0, 4)), be_float(frame.payload.subspan(4, 4)));
                ++s.cursor_positions;
            });
            return;
        case kFlagHostControlResult: {
            std::optional<proto::HostControlResult> r;
            if (parse(r)) update([&](ViewerStats& s) {
                    // Results pile up so that a test can check each one, whereas monitors, encoder
                    // info and the like keep only the latest value.
                    results.push_back(*r);
                    ++s.host_control_results;
                });
            return;
        }
        case kFlagMonitors: {
            std::optional<proto::MonitorList> m;
            if (parse(m)) update([&](ViewerStats& s) {
                    monitors = std::move(m);
                    ++s.monitor_lists;
                });
            return;
        }
        case kFlagEncoderInfo: {
            std::optional<proto::EncoderInfo> e;
            if (parse(e)) update([&](ViewerStats& s) {
                    encoder_info = std::move(e);
                    ++s.encoder_infos;
                });
            return;
        }
        case kFlagHostLocked: {
            std::optional<proto::HostLockState> l;
            if (parse(l)) update([&](ViewerStats& s) {
                    host_locked = l->locked;
                    ++s.lock_states;
                });
            return;
        }
        case kFlagCursorImage: {
            std::optional<proto::CursorImage> c;
            if (parse(c)) update([&](ViewerStats& s) {
                    cursor_image = std::move(c);
                    ++s.cursor_images;
                });
            return;
        }
        case kFlagClipboardFiles: {
            std::optional<proto::ClipboardFileList> f;
            if (parse(f)) update([&](ViewerStats& s) {
                    clipboard_files.push_back(std::move(*f));
                    ++s.clipboard_file_lists;
                });
            return;
        }
        case kFlagClipboardText:
            // Plain text despite the variable's name: it is neither parsed nor added to
            // json_records.
            update([&](ViewerStats& s) {
                clipboard_texts.push_back(json);
                ++s.clipboard_texts;
            });
            return;
        case kFlagClipboardImage:
            update([&](ViewerStats& s) {
                clipboard_images.emplace_back(frame.payload.begin(), frame.payload.end());
                ++s.clipboard_images;
            });
            return;
        case kFlagAudio:
            fault("audio frame on the primary stream");
            return;
        default:
            // Reached by a swap marker, which read_primary handles itself and does not pass on.
            fault("unexpected " + kind_name(frame.flags) + " frame on the primary stream");
            return;
    }
}

// Counts the frame before looking inside it, so frames and video_bytes include access units that
// later fail to decode. A missing IDR slice is recorded as a fault, but the frame still goes on to
// the callback and the decoder.
void TestViewer::Impl::on_video(const detail::SessionFrame& frame, bool on_direct) {
    const bool key = frame.flags == detail::kFlagKeyframe;
    const auto now = std::chrono::steady_clock::now();
    update([&](ViewerStats& s) {
        ++s.frames;
        if (key) ++s.keyframes;
        s.video_bytes += frame.payload.size();
        if (arrivals.size() < kMaxArrivals) arrivals.push_back({frame.pts_us, key, frame.payload.size(), on_direct, now});
    });
    if (key && !detail::has_idr_slice(frame.payload)) fault("key frame flag on an access unit without an IDR slice");
    // Gets the encoded bytes even when decode_video is off. The lock is not held, so the callback
    // may use the getters.
    if (callbacks.on_video) callbacks.on_video(frame.payload, key);
    if (!options.decode_video) return;
    auto pictures = video->decode(frame.payload);
    // Counted and logged, but not recorded as a fault.
    if (!pictures) {
        kViewerLog.debug("access unit not decoded", "error", pictures.error());
        update([](ViewerStats& s) { ++s.decode_errors; });
        return;
    }
    // One access unit may yield no picture or several; each takes the timestamp, key flag and
    // arrival time of the frame just fed in.
    for (auto& p : *pictures) {
        auto picture = std::make_shared<Picture>();
        picture->width = p.width;
        picture->height = p.height;
        picture->rgb = std::move(p.rgb);
        picture->pts_us = frame.pts_us;
        picture->keyframe = key;
        picture->arrived = now;
        {
            std::lock_guard lock(mu);
            // Indexes start at 1, which lets wait_for_frame use 0 for "nothing checked yet".
            // Numbering and queueing share one lock, so the queue stays in index order.
            picture->index = ++stats.pictures;
            recent_pictures.push_back(picture);
            if (recent_pictures.size() > kRecentPictures) recent_pictures.pop_front();
            cv.notify_all();
        }
        if (callbacks.on_picture) callbacks.on_picture(*picture);
    }
}

// An empty payload is the wake frame, anything else an audio packet. What breaks the expected
// order is recorded as a fault, yet the frame is still counted and, if it has a payload, decoded.
// Only a frame of another kind is dropped.
void TestViewer::Impl::on_audio_frame(const detail::SessionFrame& frame, bool first) {
    if (frame.flags != detail::kFlagAudio) {
        fault(detail::kind_name(frame.flags) + " frame on the audio stream");
        return;
    }
    if (frame.payload.empty()) {
        if (frame.pts_us != 0) fault("empty audio frame with timestamp " + std::to_string(frame.pts_us));
        if (!options.audio_wake_frame) fault("an audio wake frame from a host that sends none");
        update([](ViewerStats& s) { ++s.wake_frames; });
        return;
    }
    if (first && options.audio_wake_frame) fault("the audio stream does not open with the wake frame");
    // Decoded before the lock is taken, as the decoder belongs to the viewer's thread; test code
    // is held up only while the samples are copied.
    auto samples = audio->decode(frame.payload);
    update([&](ViewerStats& s) {
        // Packets and bytes count even when decoding fails; samples only when it succeeds.
        ++s.audio_packets;
        s.audio_bytes += frame.payload.size();
        if (samples) {
            s.audio_samples += *samples;
            const auto pcm = audio->last_pcm();
            recent_pcm.insert(recent_pcm.end(), pcm.begin(), pcm.end());
            // Drops the oldest samples: with 96000 held and 1920 added, the first 1920 go.
            if (recent_pcm.size() > kRecentAudio)
                recent_pcm.erase(recent_pcm.begin(),
                                 recent_pcm.begin() + static_cast<std::ptrdiff_t>(recent_pcm.size() - kRecentAudio));
        } else {
            ++s.audio_decode_errors;
        }
    });
}

void TestViewer::Impl::on_file_message(std::span<const std::uint8_t> plaintext) {
    auto message = proto::from_json<proto::FileStreamServer>(plaintext);
    if (!message) fault("file-operation message does not parse: " + message.error().to_string());
    update([&](ViewerStats& s) {
        // Kept even when it did not parse, so a test can look at the text behind the fault.
        file_messages.push_back(text_of(plaintext));
        ++s.file_stream_messages;
    });
}

}  // namespace ov::testing
