// A viewer for tests: it joins a host through the relay, opens and checks
// every session frame the host sends, decodes the video and the audio, and
// sends input back, the way the deployment's viewer does.
//
//     #include "ov/testing/test_viewer.h"
//
//     ov::testing::TestViewer viewer;
//     ASSERT_TRUE(viewer.join({.relay_addr = relay->address(),
//                              .fingerprint_hex = relay->fingerprint_hex(),
//                              .code = "123-456-789",
//                              .password = "abcd2345"}, 5s));
//     auto picture = viewer.wait_for_frame(
//         [](const ov::testing::Picture& p) { return p.width == 256 && p.at(40, 30)[2] > 200; }, 10s);
//     ASSERT_TRUE(picture);
//     ASSERT_TRUE(viewer.send_input(ov::proto::InputEvent{ov::proto::InputEvent::MouseMove{0.5f, 0.25f}}));
//     ASSERT_TRUE(viewer.wait_for_audio(10, 5s));
//     EXPECT_THAT(viewer.faults(), testing::IsEmpty());
//
// The viewer derives the session keys from its own X25519 key pair and the
// host's public key (from the relay's PeerCandidate) and opens every record
// with the key of its stream and direction: the primary stream (its first
// stream to the relay, later the direct stream), the audio stream and the
// file-operation stream, which it tells apart by the key their first record
// opens with. Anything the host sends that breaks the frame format (a bad
// header, a record that does not open, a payload that does not parse, a kind
// on the wrong stream) is recorded in faults(); a session test asserts that
// there are none.
//
// Direct path: with `direct` on (the default) the viewer accepts the host's
// dial on its own endpoint and dials the host's loopback candidates. When the
// host's swap marker arrives on the relay it moves its reading to the first
// stream the host opens on a direct connection and (with `auto_swap_input`)
// sends its own SwapMarker on the relay, after which its input goes direct.
// If the direct stream fails it goes back to the relay stream; the host's
// records lost with the direct path used up counter values, so the viewer
// finds the first relay record's counter by trying up to `max_counter_skip`
// values and counts the records lost.
//
// Threads: the viewer runs on a thread of its own; every method may be called
// from any thread but the viewer's own (its callbacks); every wait ends with
// an error after its timeout.
//
// Link the CMake target orvendal_testing_relay.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ov/base/error.h"
#include "ov/proto/cursor.h"
#include "ov/proto/file_ops.h"
#include "ov/proto/host_control.h"
#include "ov/proto/input_event.h"
#include "ov/proto/monitor_list.h"
#include "ov/proto/viewer_records.h"

namespace ov::testing {

using namespace std::chrono_literals;

// One decoded video picture, packed RGB (3 bytes a pixel, no row padding).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::uint64_t pts_us = 0;     // of the access unit that completed it
    bool keyframe = false;        // that access unit came flagged as a key frame
    std::uint64_t index = 0;      // 1 for the first picture of the session
    std::chrono::steady_clock::time_point arrived;

    // {r, g, b} of the pixel at column x, row y.
    std::array<std::uint8_t, 3> at(int x, int y) const;
};

// One video frame as it arrived, decoded or not.
struct VideoArrival {
    std::uint64_t pts_us = 0;
    bool keyframe = false;
    std::size_t bytes = 0;
    bool on_direct = false;
    std::chrono::steady_clock::time_point arrived;
};

// A JSON payload as it came, with the flags of its frame.
struct JsonRecord {
    std::uint32_t flags = 0;
    std::string text;
};

struct ViewerStats {
    // Primary stream.
    std::uint64_t primary_records = 0;  // records opened, keepalives and markers included
    std::uint64_t frames = 0;           // video frames (keepalives not counted)
    std::uint64_t keyframes = 0;
    std::uint64_t video_bytes = 0;
    std::uint64_t pictures = 0;         // decoded pictures
    std::uint64_t decode_errors = 0;    // access units the decoder refused
    std::uint64_t keepalives = 0;
    std::uint64_t swap_markers = 0;
    std::uint64_t cursor_kinds = 0;
    std::uint64_t cursor_positions = 0;
    std::uint64_t cursor_images = 0;
    std::uint64_t monitor_lists = 0;
    std::uint64_t encoder_infos = 0;
    std::uint64_t lock_states = 0;
    std::uint64_t host_control_results = 0;
    std::uint64_t clipboard_texts = 0;
    std::uint64_t clipboard_images = 0;
    std::uint64_t clipboard_file_lists = 0;
    // Audio stream.
    std::uint64_t wake_frames = 0;
    std::uint64_t audio_packets = 0;
    std::uint64_t audio_bytes = 0;
    std::uint64_t audio_samples = 0;    // decoded, per channel
    std::uint64_t audio_decode_errors = 0;
    // File-operation stream.
    std::uint64_t file_stream_messages = 0;
    // Direct path.
    bool direct_connected = false;      // a direct connection to the host exists
    bool on_direct = false;             // reading the primary stream on the direct path
    bool input_on_direct = false;       // sending input on the direct path
    // Times the primary stream came back to the relay after the direct stream
    // ended, counted when the first relay record after it opens (so a session
    // that simply ends on the direct path counts none).
    std::uint64_t fallbacks = 0;
    std::uint64_t lost_records = 0;     // counter values skipped after fallbacks
    std::uint64_t direct_audio_records = 0;
    bool primary_ended = false;         // the primary stream ended (see primary_end())
    std::uint64_t faults = 0;
};

class TestViewer {
public:
    struct JoinOptions {
        std::string relay_addr;       // "127.0.0.1:PORT"
        std::string fingerprint_hex;  // the relay's pin
        std::string code;             // nine digits, separators allowed
        std::optional<std::string> password;
        // Take a direct path when the host makes one (off: refuse the host's
        // dial and dial nothing).
        bool direct = true;
        // With `direct`: also dial the host's loopback candidates, besides
        // accepting its dial.
        bool dial_host = true;
        // Off: a direct connection the host dials may carry no stream (the
        // viewer grants none), so the host's open on it never completes.
        // Dial nothing then (dial_host off), or the host may take the
        // viewer's own connection.
        bool direct_grants_streams = true;
        // Also offer the viewer's own address in JoinViewer's local_addrs (the
        // relay tells the host the observed address in any case).
        bool offer_local_candidates = false;
        // Further texts for JoinViewer's local_addrs, offered as they are (a
        // test may offer one that is no address).
        std::vector<std::string> local_addrs{};
        // Send SwapMarker and move input to the direct path as soon as the
        // primary stream has moved there.
        bool auto_swap_input = true;
        std::uint64_t max_counter_skip = 64;
        // Largest session frame accepted on the primary stream.
        std::size_t max_frame_bytes = 64u << 20;
        // The audio stream opens with the empty wake frame, as the daemon's
        // host writes it. Off for a host that sends none (the in-app host):
        // its stream starts with the first packet, and a wake frame is then
        // the fault.
        bool audio_wake_frame = true;
        // Decode the video. Off: video frames are still opened, checked,
        // counted and timed (video_arrivals()), but never decoded, for
        // benchmarks whose access units are sized like H.264 without being
        // it.
        bool decode_video = true;
    };

    struct Callbacks {
        // Each decoded picture and each video access unit as it arrives, on
        // the viewer's thread (keep them short).
        std::function<void(const Picture&)> on_picture;
        std::function<void(std::span<const std::uint8_t> access_unit, bool keyframe)> on_video;
    };

    // How long a step may take before it fails: a guard against a hang, long
    // enough for a loaded machine where the viewer's thread decodes video.
    static constexpr std::chrono::milliseconds kStepLimit{30'000};

    TestViewer();
    explicit TestViewer(Callbacks callbacks);
    ~TestViewer();
    TestViewer(const TestViewer&) = delete;
    TestViewer& operator=(const TestViewer&) = delete;

    // Connects to the relay (pinned), sends JoinViewer and reads the relay's
    // answers until the host's PeerCandidate. A refusal fails with
    // "relay error: <message>". Only one join per viewer.
    Status join(const JoinOptions& options, std::chrono::milliseconds timeout = kStepLimit);

    std::array<std::uint8_t, 32> public_key() const;
    std::array<std::uint8_t, 32> host_public_key() const;
    // The RelayHello types the viewer read, in order.
    std::vector<std::string> relay_messages() const;

    // ---- to the host ---------------------------------------------------------
    // One sealed InputEvent on the current input stream.
    Status send_input(const proto::InputEvent& event, std::chrono::milliseconds timeout = kStepLimit);
    // Each event as a sealed record of its own, in order, in one call: a
    // viewer that sends faster than one call's round trip to the viewer's
    // thread allows (a flood) hands its records over a batch at a time.
    Status send_inputs(std::span<const proto::InputEvent> events, std::chrono::milliseconds timeout = kStepLimit);
    Status send_host_control(const proto::HostControlCmd& cmd, std::chrono::milliseconds timeout = kStepLimit);
    // SwapMarker on the relay; later input goes on the direct stream. Fails
    // when the viewer holds no direct stream yet.
    Status send_swap_marker(std::chrono::milliseconds timeout = kStepLimit);
    // One sealed FileStreamClient message on the file-operation stream.
    Status send_file_stream(const proto::FileStreamClient& message, std::chrono::milliseconds timeout = kStepLimit);
    // Writes raw bytes as one sealed record on the primary stream (for tests
    // of the host's reader: malformed JSON, oversized events).
    Status send_raw_input(std::span<const std::uint8_t> plaintext, std::chrono::milliseconds timeout = kStepLimit);
    // Closes the viewer's direct connections (the host's writes there fail).
    void close_direct_path();
    // Closes the relay connection.
    void close();
    // Stops reading the primary stream (relay and direct) until
    // resume_reading(): the host's frames pile up in the transport's windows
    // and then hold the host back, as with a viewer that cannot keep up.
    void pause_reading();
    void resume_reading();
    // Asks the host to stop sending on the relay primary stream
    // (STOP_SENDING), as a viewer that gives up on the stream does.
    void stop_relay_primary();

    // ---- what arrived -------------------------------------------------------
    ViewerStats stats() const;
    std::vector<std::string> faults() const;
    // Why the primary stream ended, once it has.
    std::optional<std::string> primary_end() const;
    // Why the relay connection ended, once it has ("connection closed by
    // peer: code 0 (...)" and the like).
    std::optional<std::string> relay_end() const;
    // Why each direct connection ended, in the order they ended.
    std::vector<std::string> direct_ends() const;
    std::optional<Picture> latest_picture() const;
    std::vector<VideoArrival> video_arrivals() const;
    std::optional<proto::CursorKind> cursor_kind() const;
    std::optional<std::pair<float, float>> cursor_position() const;
    std::optional<proto::CursorImage> cursor_image() const;
    std::optional<proto::MonitorList> monitors() const;
    std::optional<proto::EncoderInfo> encoder_info() const;
    std::optional<bool> host_locked() const;
    std::vector<proto::HostControlResult> host_control_results() const;
    std::vector<std::string> clipboard_texts() const;
    std::vector<std::vector<std::uint8_t>> clipboard_images() const;
    std::vector<proto::ClipboardFileList> clipboard_file_lists() const;
    std::vector<JsonRecord> json_records() const;
    // The latest decoded audio, at most its last second: 48 kHz, two
    // channels interleaved, as floats.
    std::vector<float> recent_audio() const;
    // The plaintext JSON of each message on the file-operation stream.
    std::vector<std::string> file_stream_messages() const;

    // ---- waits ----------------------------------------------------------------
    // The latest picture when it satisfies `pred`, else the next one that
    // does. The predicate runs on the calling thread.
    Result<Picture> wait_for_frame(std::function<bool(const Picture&)> pred, std::chrono::milliseconds timeout);
    // Until `count` Opus packets have arrived in all.
    Status wait_for_audio(std::uint64_t count, std::chrono::milliseconds timeout);
    // Until the primary stream is read on the direct path.
    Status wait_for_direct(std::chrono::milliseconds timeout);
    // Until `pred` holds for the counters (evaluated under the viewer's lock:
    // look at the argument only).
    Status wait_for(std::function<bool(const ViewerStats&)> pred, std::chrono::milliseconds timeout,
                    std::string what = "wait for the viewer");

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Writes an 8-bit RGB PNG file.
Status write_png(const Picture& picture, const std::filesystem::path& path);

}  // namespace ov::testing
