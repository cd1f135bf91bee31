/*
 * Pins the JSON of the messages between agent and daemon, in both directions of the link. Two
 * tables pair each message value with its exact text and check writing and reading against the
 * same literal. Further tests cover input that is accepted although the writer would not produce
 * it, input that is refused along with the wording of the error, and a float that JSON cannot
 * express. A changed field name, field order or error text therefore shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"
#include "message_test_support.h"
#include "ov/proto/json.h"

namespace ov::host_ipc {
namespace {

using proto::from_json;
using proto::to_json;

using test::without_position;

// Holds the writer to the exact text, field order included, and then reads the literal rather than
// the writer's output, so a mistake made alike in both directions cannot cancel out. The ASSERT
// returns from this helper only: a case that does not parse skips its own comparison, and the
// caller's loop goes on with the next case.
template <class T>
void expect_written_and_read_back(const T& message, const std::string& json) {
    EXPECT_EQ(to_json(message), json);
    auto back = from_json<T>(json);
    ASSERT_TRUE(back) << json << ": " << back.error().to_string();
    EXPECT_EQ(*back, message) << json;
}

// The id 7 must reappear as request_id in the expected text. GetHomeDir carries no fields, so its
// op is written as an object holding just the kind.
proto::FileOpRequest home_dir_request() {
    proto::FileOpRequest req;
    req.request_id = 7;
    req.op = proto::FileOp::GetHomeDir{};
    return req;
}

TEST(AgentBound, EveryVariantWrittenAndReadBack) {
    // The chunk offset 18446744073709551615 is the largest 64-bit unsigned value; passing it
    // through a double would round it, so the row shows that integers stay exact. The chunk's
    // bytes A, B, C become the base64 text QUJD. The three SetBlackoutLists rows show that an
    // unset optional is left out altogether and not written as null.
    const struct {
        AgentBound message;
        std::string json;
    } cases[] = {
        {AgentBound::HeartbeatPing{}, R"({"kind":"heartbeat_ping"})"},
        {AgentBound::InjectInput{proto::InputEvent::MouseMove{0.5f, 0.25f}},
         R"({"kind":"inject_input","event":{"kind":"MouseMove","x":0.5,"y":0.25}})"},
        {AgentBound::ForceKeyframe{}, R"({"kind":"force_keyframe"})"},
        {AgentBound::SetQuality{proto::Quality::High}, R"({"kind":"set_quality","quality":"high"})"},
        {AgentBound::SetMonitor{"2"}, R"({"kind":"set_monitor","id":"2"})"},
        {AgentBound::LockWorkstation{}, R"({"kind":"lock_workstation"})"},
        {AgentBound::SetInputDisabled{true}, R"({"kind":"set_input_disabled","disabled":true})"},
        {AgentBound::SetBlackout{false}, R"({"kind":"set_blackout","enabled":false})"},
        {AgentBound::SetWallpaperRemoved{true}, R"({"kind":"set_wallpaper_removed","removed":true})"},
        {AgentBound::SetShowHostCursor{true}, R"({"kind":"set_show_host_cursor","shown":true})"},
        {AgentBound::SetFileTransferUnrestricted{false},
         R"({"kind":"set_file_transfer_unrestricted","unrestricted":false})"},
        {AgentBound::SetPaused{false}, R"({"kind":"set_paused","paused":false})"},
        {AgentBound::SetDisplayResolution{800, 600}, R"({"kind":"set_display_resolution","width":800,"height":600})"},
        {AgentBound::SetCaptureScale{1280, 720}, R"({"kind":"set_capture_scale","width":1280,"height":720})"},
        {AgentBound::FileOp{home_dir_request()}, R"({"kind":"file_op","req":{"request_id":7,"op":{"kind":"GetHomeDir"}}})"},
        {AgentBound::FileTransferChunk{3, 18446744073709551615ull, {'A', 'B', 'C'}},
         R"({"kind":"file_transfer_chunk","transfer_id":3,"offset":18446744073709551615,"bytes":"QUJD"})"},
        {AgentBound::FileTransferDownloadCredit{3, 65536},
         R"({"kind":"file_transfer_download_credit","transfer_id":3,"bytes":65536})"},
        {AgentBound::SetBlackoutLists{}, R"({"kind":"set_blackout_lists"})"},
        {AgentBound::SetBlackoutLists{"Terminal", std::nullopt},
         R"({"kind":"set_blackout_lists","window_classes":"Terminal"})"},
        {AgentBound::SetBlackoutLists{"A", "B"},
         R"({"kind":"set_blackout_lists","window_classes":"A","title_patterns":"B"})"},
        {AgentBound::OpenSystemPanel{proto::SystemPanel::DisplaySettings},
         R"({"kind":"open_system_panel","panel":"display_settings"})"},
        {AgentBound::SetClipboardFiles{{"/a b", "/c"}}, R"({"kind":"set_clipboard_files","paths":["/a b","/c"]})"},
        {AgentBound::SetAudioCapture{true}, R"({"kind":"set_audio_capture","enabled":true})"},
        {AgentBound::Shutdown{}, R"({"kind":"shutdown"})"},
        {AgentBound::SetVideoHeld{true}, R"({"kind":"set_video_held","held":true})"},
        {AgentBound::SetBitrate{1800}, R"({"kind":"set_bitrate","kbps":1800})"},
    };
    for (const auto& c : cases) expect_written_and_read_back(c.message, c.json);
}

TEST(AgentEvent, EveryVariantWrittenAndReadBack) {
    proto::MonitorList monitors;
    // One monitor with two modes takes the round trip through a list nested in a list. The same
    // size, 1920 by 1080, appears both as the monitor's own and as its first mode.
    monitors.monitors.push_back(proto::MonitorInfo{"1", "Display 1", 1920, 1080, true, true, {{1920, 1080}, {1280, 720}}});
    proto::FileOpResponse resp;
    resp.request_id = 7;
    resp.result = proto::FileOpResult::GetHomeDir{"/Users/a"};

    // Bytes take two forms: the cursor image is an array of numbers, while frames, audio, file
    // chunks and the clipboard image are base64. For example, 137 and 80 are written as
    // [137,80,...] in the cursor image but as iVA= for the clipboard. The audio bytes fc ff give
    // /P8=, which fixes the standard alphabet with its slash. The position 0.1f must be written as
    // 0.1, without the extra digits that widening it to double would show. The hotspot 65535 is
    // the top of its 16-bit range.
    const struct {
        AgentEvent message;
        std::string json;
    } cases[] = {
        {AgentEvent::Heartbeat{}, R"({"kind":"heartbeat"})"},
        {AgentEvent::Frame{33333, true, {0, 0, 0, 1, 0x65}},
         R"({"kind":"frame","pts_us":33333,"keyframe":true,"data":"AAAAAWU="})"},
        {AgentEvent::Frame{0, false, {}}, R"({"kind":"frame","pts_us":0,"keyframe":false,"data":""})"},
        {AgentEvent::CursorChanged{proto::CursorKind::Pointer}, R"({"kind":"cursor_changed","cursor":"pointer"})"},
        {AgentEvent::CursorChanged{proto::CursorKind::ResizeNESW},
         R"({"kind":"cursor_changed","cursor":"resize_n_e_s_w"})"},
        {AgentEvent::CursorPosition{0.5f, 0.1f}, R"({"kind":"cursor_position","x":0.5,"y":0.1})"},
        {AgentEvent::MonitorsChanged{{}}, R"({"kind":"monitors_changed","list":{"monitors":[]}})"},
        {AgentEvent::MonitorsChanged{monitors},
         R"({"kind":"monitors_changed","list":{"monitors":[{"id":"1","name":"Display 1","width":1920,"height":1080,)"
         R"("is_primary":true,"is_selected":true,"available_modes":[{"width":1920,"height":1080},)"
         R"({"width":1280,"height":720}]}]}})"},
        {AgentEvent::EncoderInfo{"libx264", false}, R"({"kind":"encoder_info","backend":"libx264","hardware":false})"},
        {AgentEvent::HostLocked{false}, R"({"kind":"host_locked","locked":false})"},
        {AgentEvent::CursorImage{{137, 80, 78, 71}, 3, 65535},
         R"({"kind":"cursor_image","png":[137,80,78,71],"hotspot_x":3,"hotspot_y":65535})"},
        {AgentEvent::ClipboardChanged{"line\n\"q\""}, R"({"kind":"clipboard_changed","text":"line\n\"q\""})"},
        {AgentEvent::ClipboardImageChanged{{137, 80}}, R"({"kind":"clipboard_image_changed","png":"iVA="})"},
        {AgentEvent::ClipboardFileList{{{"a.txt", "/tmp/a.txt", 3}}},
         R"({"kind":"clipboard_file_list","files":[{"name":"a.txt","path":"/tmp/a.txt","size":3}]})"},
        {AgentEvent::Audio{20000, {0xfc, 0xff}}, R"({"kind":"audio","pts_us":20000,"encoded":"/P8="})"},
        {AgentEvent::FileOpResponse{resp},
         R"({"kind":"file_op_response","resp":{"request_id":7,"result":{"kind":"GetHomeDir","path":"/Users/a"}}})"},
        {AgentEvent::FileTransferAck{3, 4096}, R"({"kind":"file_transfer_ack","transfer_id":3,"written_through":4096})"},
        {AgentEvent::FileTransferChunk{3, 0, {'A'}, true},
         R"({"kind":"file_transfer_chunk","transfer_id":3,"offset":0,"bytes":"QQ==","eof":true})"},
        {AgentEvent::Exiting{}, R"({"kind":"exiting"})"},
    };
    for (const auto& c : cases) expect_written_and_read_back(c.message, c.json);
}

TEST(AgentLink, LenientReads) {
    // Each row bends one rule: an unknown field is skipped along with its nested value, the kind
    // may follow other fields, a space inside base64 is ignored, and a whole number is taken for a
    // float. The -0.5 also shows that reading a position does not limit it to the range 0 to 1.
    const struct {
        std::string json;
        AgentEvent expected;
    } events[] = {
        {R"({"kind":"heartbeat","extra":{"a":[1]}})", AgentEvent::Heartbeat{}},
        {R"({"png":"iV A=","kind":"clipboard_image_changed"})", AgentEvent::ClipboardImageChanged{{137, 80}}},
        {R"({"kind":"cursor_position","x":1,"y":-0.5})", AgentEvent::CursorPosition{1.0f, -0.5f}},
    };
    for (const auto& c : events) {
        auto read = from_json<AgentEvent>(c.json);
        ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.expected) << c.json;
    }
    // The nested viewer event falls back to its catch-all; only the outer kind is strict.
    auto inject = from_json<AgentBound>(R"({"kind":"inject_input","event":{"kind":"Teleport","to":"moon"}})");
    ASSERT_TRUE(inject) << inject.error().to_string();
    // The unknown event's own field, to, is dropped along with its name, so the result equals a
    // plain Unknown.
    EXPECT_EQ(*inject, AgentBound(AgentBound::InjectInput{proto::InputEvent::Unknown{}}));
    auto chunk = from_json<AgentBound>(R"({"kind":"file_transfer_chunk","transfer_id":1,"offset":2,"bytes":"QQ"})");
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    // Padding may be missing: QQ holds 12 bits, of which the first 8 are 0x41, the same byte that
    // QQ== gives.
    EXPECT_EQ(*chunk, AgentBound(AgentBound::FileTransferChunk{1, 2, {0x41}}));
}

TEST(AgentLink, ReadFailures) {
    // An unknown kind is answered with the full list of names in a fixed order, so adding or
    // moving an event means updating this text.
    const std::string event_names =
        "one of `heartbeat`, `frame`, `cursor_changed`, `cursor_position`, `monitors_changed`, `encoder_info`, "
        "`host_locked`, `cursor_image`, `clipboard_changed`, `clipboard_image_changed`, `clipboard_file_list`, "
        "`audio`, `file_op_response`, `file_transfer_ack`, `file_transfer_chunk`, `exiting`";
    // The same list for the other direction; it has to follow the kinds of AgentBound.
    const std::string bound_names =
        "one of `heartbeat_ping`, `inject_input`, `force_keyframe`, `set_quality`, `set_monitor`, "
        "`lock_workstation`, `set_input_disabled`, `set_blackout`, `set_wallpaper_removed`, "
        "`set_show_host_cursor`, `set_file_transfer_unrestricted`, `set_paused`, `set_display_resolution`, "
        "`set_capture_scale`, `file_op`, `file_transfer_chunk`, `file_transfer_download_credit`, "
        "`set_blackout_lists`, `open_system_panel`, `set_clipboard_files`, `set_audio_capture`, `shutdown`, "
        "`set_video_held`, `set_bitrate`";
    // The number rows sit one past the edge of their type: 4294967296 for u32, 65536 for u16, 256
    // and -1 for u8. A repeated field is an error, not a case of the last one winning, and kinds
    // are case-sensitive, so Heartbeat is unknown. A lone base64 character carries 6 bits, too few
    // for a byte, hence truncated input; the byte 0x2d is the minus sign of the URL-safe alphabet,
    // which is refused. The cursor image takes an array only, so base64 text there is a type
    // error.
    const struct {
        bool bound;  // AgentBound, else AgentEvent
        std::string json;
        std::string error;  // whole text without its position, or its start when it ends in "..."
    } cases[] = {
        {false, R"({"kind":"Heartbeat"})", "unknown variant `Heartbeat`, expected " + event_names},
        {true, R"({"kind":"teleport","event":{"kind":"MouseMove","x":0,"y":0}})",
         "unknown variant `teleport`, expected " + bound_names},
        {false, R"({"locked":true})", "missing field `kind`"},
        {false, "true", "invalid type: boolean `true`, expected internally tagged enum AgentEvent"},
        {true, "null", "invalid type: null, expected internally tagged enum AgentBound"},
        {true, R"({"kind":"set_monitor"})", "missing field `id`"},
        {true, R"({"kind":"set_display_resolution","width":800})", "missing field `height`"},
        {true, R"({"kind":"set_paused","paused":true,"paused":false})", "duplicate field `paused`"},
        {true, R"({"kind":"set_paused","paused":1})", "invalid type: integer `1`, expected a boolean"},
        {true, R"({"kind":"set_display_resolution","width":4294967296,"height":1})",
         "invalid value: integer `4294967296`, expected u32"},
        {true, R"({"kind":"set_quality","quality":"ultra"})",
         "unknown variant `ultra`, expected one of `low`, `medium`, `high`"},
        {true, R"({"kind":"file_transfer_download_credit","transfer_id":1,"bytes":"QUJD"})",
         R"(invalid type: string "QUJD", expected u64)"},
        {true, R"({"kind":"file_transfer_chunk","transfer_id":1,"offset":0,"bytes":"Q"})", "base64: truncated input"},
        {false, R"({"kind":"cursor_image","png":"iVBORw==","hotspot_x":0,"hotspot_y":0})",
         R"(invalid type: string "iVBORw==", expected ...)"},
        {false, R"({"kind":"cursor_image","png":[137,256],"hotspot_x":0,"hotspot_y":0})",
         "invalid value: integer `256`, expected u8"},
        {false, R"({"kind":"cursor_image","png":[137],"hotspot_x":65536,"hotspot_y":0})",
         "invalid value: integer `65536`, expected u16"},
        {false, R"({"kind":"cursor_image","png":[-1],"hotspot_x":0,"hotspot_y":0})", "invalid value: integer `-1`..."},
        {false, R"({"kind":"cursor_changed","cursor":"arrow"})", "unknown variant `arrow`, expected one of ..."},
        {false, R"({"kind":"clipboard_image_changed","png":"iVA-"})", "base64: invalid byte 0x2d"},
        {false, R"({"kind":"frame","pts_us":-1,"keyframe":true,"data":""})", "invalid value: integer `-1`..."},
        {false, R"({"kind":"cursor_position","x":null,"y":0})", "invalid type: null, expected ..."},
        {false, R"({"kind":"monitors_changed","list":{}})", "missing field `monitors`"},
    };
    for (const auto& c : cases) {
        // Declared outside the branches because each one reads a different message type, and only
        // the error text is common to both.
        std::string error;
        if (c.bound) {
            auto r = from_json<AgentBound>(c.json);
            // Input that is wrongly accepted has no error to look at, so this ends the whole test;
            // a mismatch in the text below only records a failure and lets the loop go on.
            ASSERT_FALSE(r) << c.json;
            // The position is cut off so that the table can state the message alone.
            error = without_position(r.error().to_string());
        } else {
            auto r = from_json<AgentEvent>(c.json);
            ASSERT_FALSE(r) << c.json;
            error = without_position(r.error().to_string());
        }
        // Cutting the three dots leaves the prefix to compare: for the -1 rows that is everything
        // up to the closing backtick. All other rows must match in full.
        if (c.error.ends_with("..."))
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << c.json << "\n  got: " << error;
        else
            EXPECT_EQ(error, c.error) << c.json;
    }
}

TEST(AgentEvent, NonFinitePositionIsWrittenAsNullThatNoReaderTakes) {
    // NaN never equals itself, so this event cannot go through the round-trip helper, whose final
    // comparison would fail even for a perfect reader.
    const AgentEvent event = AgentEvent::CursorPosition{std::numeric_limits<float>::quiet_NaN(), 0.5f};
    const std::string json = to_json(event);
    // JSON has no NaN, so x becomes null while the finite y beside it is written as usual.
    EXPECT_EQ(json, R"({"kind":"cursor_position","x":null,"y":0.5})");
    // Writing gives no sign of the loss, so has_non_finite is the way to detect such a value in
    // the message itself.
    EXPECT_TRUE(proto::has_non_finite(event));
    // The text is valid JSON, yet null is not taken for a float, so the whole message is refused
    // and no default position is filled in.
    EXPECT_FALSE(from_json<AgentEvent>(json));
}

}  // namespace
}  // namespace ov::host_ipc
