/*
 * Fixes the JSON and log forms of the messages exchanged between UI and service: UiBound in one
 * direction, UiEvent in the other. Tables pair each message with its exact text and check writing
 * and reading against the same row, so a renamed or reordered key fails at once. Further tables
 * cover lenient input, such as nulls and unknown keys, and the exact text of read errors. The last
 * test checks that secrets are masked both in to_string and in log fields. No sockets or
 * coroutines are involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "ov/base/log.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_ipc/ui_event.h"
#include "message_test_support.h"
#include "ov/proto/json.h"

namespace ov::host_ipc {
namespace {

using proto::from_json;
using proto::to_json;

using test::without_position;

// Sets just the two fields that a start message cannot be read without; the remaining ones are
// optional and stay unset. Tests add to this base or check that the unset fields are left out.
UiBound::StartCodeSession minimal_start() { return {.relay_addr = "relay.example.net:4433", .password = "pw"}; }

// The same row is used in both directions: the message must give exactly this text, and the text
// must read back as an equal message. Key order in the text therefore matters for writing,
// although reading accepts another order.
TEST(UiBound, WrittenFormsReadBack) {
    UiBound::StartCodeSession full = minimal_start();
    full.desired_code = "123-456-789";
    full.owner_device_id = "0b1c";
    full.relay_tls_fingerprint = "ab";
    full.code_mode_access = "open";
    full.blackout_window_classes = "A";
    full.blackout_title_patterns = "T";
    // The flags alternate between true and false in the order in which they are written, so
    // exchanging two neighbours in the writer or the reader changes the result.
    full.rotate_password_on_disconnect = true;
    full.rotate_code_on_disconnect = false;
    full.lock_host_on_disconnect = true;
    full.remove_remote_wallpaper = false;
    full.show_remote_cursor = true;
    full.allow_input_blocking = false;
    full.allow_audio = true;
    full.allow_blackout = false;
    full.allow_clipboard = true;
    full.allow_file_transfer = false;
    full.restrict_file_transfer_to_home = true;

    const struct {
        // The two start messages show both extremes: with nothing optional set, the JSON holds
        // only kind, relay_addr and password; with everything set, the optional keys follow in a
        // fixed order.
        UiBound message;
        std::string json;
    } cases[] = {
        {UiBound::Ping{}, R"({"kind":"ping"})"},
        {UiBound::QueryStatus{}, R"({"kind":"query_status"})"},
        {minimal_start(), R"({"kind":"start_code_session","relay_addr":"relay.example.net:4433","password":"pw"})"},
        {full,
         R"({"kind":"start_code_session","relay_addr":"relay.example.net:4433","password":"pw",)"
         R"("desired_code":"123-456-789","owner_device_id":"0b1c","relay_tls_fingerprint":"ab",)"
         R"("code_mode_access":"open","blackout_window_classes":"A","blackout_title_patterns":"T",)"
         R"("rotate_password_on_disconnect":true,"rotate_code_on_disconnect":false,)"
         R"("lock_host_on_disconnect":true,"remove_remote_wallpaper":false,"show_remote_cursor":true,)"
         R"("allow_input_blocking":false,"allow_audio":true,"allow_blackout":false,"allow_clipboard":true,)"
         R"("allow_file_transfer":false,"restrict_file_transfer_to_home":true})"},
        {UiBound::StopSession{}, R"({"kind":"stop_session"})"},
        {UiBound::SetMachineConfig{}, R"({"kind":"set_machine_config"})"},
        {UiBound::SetMachineConfig{.conductor_url = "https://c", .device_credential = "cred",
                                   .deployment_name = "D"},
         R"({"kind":"set_machine_config","conductor_url":"https://c","device_credential":"cred",)"
         R"("deployment_name":"D"})"},
        {UiBound::QueryConfig{}, R"({"kind":"query_config"})"},
        {UiBound::RotatePassword{"new"}, R"({"kind":"rotate_password","password":"new"})"},
        {UiBound::ProvisionWithToken{"tok", std::nullopt}, R"({"kind":"provision_with_token","install_token":"tok"})"},
        {UiBound::ProvisionWithToken{"tok", "https://c"},
         R"({"kind":"provision_with_token","install_token":"tok","conductor_url":"https://c"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.message), c.json);
        auto back = from_json<UiBound>(c.json);
        // Stops the whole test at the first unreadable row, since the value is dereferenced on the
        // next line.
        ASSERT_TRUE(back) << c.json << ": " << back.error().to_string();
        EXPECT_EQ(*back, c.message) << c.json;
    }
}

// A reader must accept more than the writer produces: a key it does not know is skipped, kind may
// come after the other fields, and null means the same as an absent key. An explicit false is kept
// as a value.
TEST(UiBound, AbsentAndNullOptionalsReadAsUnset) {
    const struct {
        std::string json;
        UiBound expected;
    } cases[] = {
        {R"({"kind":"ping","extra":1})", UiBound::Ping{}},
        {R"({"relay_addr":"r:1","password":"pw","kind":"start_code_session"})",
         UiBound::StartCodeSession{.relay_addr = "r:1", .password = "pw"}},
        {R"({"kind":"start_code_session","relay_addr":"r:1","password":"pw","allow_audio":null,"desired_code":null})",
         UiBound::StartCodeSession{.relay_addr = "r:1", .password = "pw"}},
        {R"({"kind":"start_code_session","relay_addr":"r:1","password":"pw","allow_audio":false})",
         UiBound::StartCodeSession{.relay_addr = "r:1", .password = "pw", .allow_audio = false}},
        {R"({"kind":"provision_with_token","install_token":"t","conductor_url":null})",
         UiBound::ProvisionWithToken{"t", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto read = from_json<UiBound>(c.json);
        ASSERT_TRUE(read) << c.json << ": " << read.error().to_string();
        EXPECT_EQ(*read, c.expected) << c.json;
    }
    // Unset stays distinct from false.
    auto unset = from_json<UiBound>(R"({"kind":"start_code_session","relay_addr":"r","password":"p"})");
    ASSERT_TRUE(unset);
    // A reader that filled in false here would lose the difference between a setting that was
    // switched off and one that was not sent.
    EXPECT_FALSE(std::get<UiBound::StartCodeSession>(*unset).allow_audio.has_value());
}

// Unset optionals are written in two ways. Status keeps its keys and writes null, while
// CodeSessionStatus, Config and ProvisionResult leave the key out. A waiting status without a code
// is thus just kind and status, but a Status without a session still carries active_user_session
// and active_mode.
TEST(UiEvent, WrittenFormsReadBack) {
    const struct {
        UiEvent message;
        std::string json;
    } cases[] = {
        {UiEvent::Pong{}, R"({"kind":"pong"})"},
        {UiEvent::Status{true, false, std::nullopt, std::nullopt},
         R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":false,"active_user_session":null,"active_mode":null})"},
        {UiEvent::Status{true, true, 501, ServiceSessionMode::Ticket},
         R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":true,"active_user_session":501,"active_mode":"ticket"})"},
        {UiEvent::CodeSessionStatus{.status = SessionPhase::Waiting}, R"({"kind":"code_session_status","status":"waiting"})"},
        {UiEvent::CodeSessionStatus{.status = SessionPhase::Paired, .code = "123-456-789", .password = "pw",
                                    .viewer_avatar = "a.png"},
         R"({"kind":"code_session_status","status":"paired","code":"123-456-789","password":"pw","viewer_avatar":"a.png"})"},
        {UiEvent::Config{.has_credential = false}, R"({"kind":"config","has_credential":false})"},
        {UiEvent::Config{.conductor_url = "https://c", .has_credential = true, .deployment_logo_url = "l"},
         R"({"kind":"config","conductor_url":"https://c","has_credential":true,"deployment_logo_url":"l"})"},
        {UiEvent::ProvisionResult{.ok = true}, R"({"kind":"provision_result","ok":true})"},
        {UiEvent::ProvisionResult{.ok = false, .error = "bad token"},
         R"({"kind":"provision_result","ok":false,"error":"bad token"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(c.message), c.json);
        auto back = from_json<UiEvent>(c.json);
        ASSERT_TRUE(back) << c.json << ": " << back.error().to_string();
        EXPECT_EQ(*back, c.message) << c.json;
    }
    // Every phase and mode name, in order.
    const char* phases[] = {"connecting", "waiting", "paired", "reconnecting", "idle", "error"};
    // The cast relies on the phases being numbered from 0 without gaps, in the order of the array:
    // 2 must be written as "paired". A new phase needs an entry in the array and a higher bound
    // here. Reordering the enumerators breaks this test even if the names stay the same.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(to_json(static_cast<SessionPhase>(i)), std::string("\"") + phases[i] + "\"");
    // The other mode, Ticket, is covered by the second Status row above.
    EXPECT_EQ(to_json(ServiceSessionMode::Code), "\"code\"");
}

// The writer puts null for these two keys, but the reader must also accept a message without them.
// The two booleans have no such leeway: leaving one out is an error, as the failure table below
// shows.
TEST(UiEvent, StatusWithoutOptionalKeysReadsAsNothing) {
    auto read = from_json<UiEvent>(R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":false})");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, UiEvent(UiEvent::Status{true, false, std::nullopt, std::nullopt}));
}

TEST(UiLink, ReadFailures) {
    // The message lists the known kinds in a fixed order, so adding a kind to UiBound changes the
    // expected text of the unknown-variant rows for that type.
    const std::string bound_names =
        "one of `ping`, `query_status`, `start_code_session`, `stop_session`, `set_machine_config`, "
        "`query_config`, `rotate_password`, `provision_with_token`";
    // Names are matched with regard to case, so Ping and Waiting are unknown. A repeated key is an
    // error even when both values agree, as with the doubled kind, and a wrong JSON type is
    // reported with the value that was found. A bare value in place of an object names the message
    // type that was expected.
    const struct {
        // Needed because the type to read is a template argument, which a table row cannot hold
        // directly; the loop turns the flag into one of two calls.
        bool event;  // UiEvent, else UiBound
        std::string json;
        std::string error;
    } cases[] = {
        {false, R"({"kind":"restart"})", "unknown variant `restart`, expected " + bound_names},
        {false, R"({"kind":"Ping"})", "unknown variant `Ping`, expected " + bound_names},
        {false, R"({"relay_addr":"r:1"})", "missing field `kind`"},
        {false, R"({"kind":"start_code_session","relay_addr":"r:1"})", "missing field `password`"},
        {false, R"({"kind":"start_code_session","password":"p"})", "missing field `relay_addr`"},
        {false, R"({"kind":"start_code_session","relay_addr":"r:1","password":"a","password":"b"})",
         "duplicate field `password`"},
        {false, R"({"kind":"ping","kind":"ping"})", "duplicate field `kind`"},
        {false, R"({"kind":"rotate_password"})", "missing field `password`"},
        {false, R"({"kind":"provision_with_token"})", "missing field `install_token`"},
        {false, R"({"kind":"start_code_session","relay_addr":"r","password":"p","allow_audio":"yes"})",
         R"(invalid type: string "yes", expected a boolean)"},
        {false, R"({"kind":"start_code_session","relay_addr":5,"password":"p"})",
         "invalid type: integer `5`, expected a string"},
        {false, "5", "invalid type: integer `5`, expected internally tagged enum UiBound"},
        {true, R"("pong")", R"(invalid type: string "pong", expected internally tagged enum UiEvent)"},
        {true, R"({"kind":"ping"})",
         "unknown variant `ping`, expected one of `pong`, `status`, `code_session_status`, `config`, "
         "`provision_result`"},
        {true, R"({"kind":"code_session_status","status":"Waiting"})",
         "unknown variant `Waiting`, expected one of `connecting`, `waiting`, `paired`, `reconnecting`, `idle`, "
         "`error`"},
        {true, R"({"kind":"code_session_status"})", "missing field `status`"},
        {true, R"({"kind":"status","connected_to_relay":true,"paired_with_viewer":true,"active_mode":"codes"})",
         "unknown variant `codes`, expected `ticket` or `code`"},
        {true, R"({"kind":"status","paired_with_viewer":true})", "missing field `connected_to_relay`"},
        {true, R"({"kind":"status","connected_to_relay":true})", "missing field `paired_with_viewer`"},
        {true, R"({"kind":"config"})", "missing field `has_credential`"},
        {true, R"({"kind":"provision_result","error":"x"})", "missing field `ok`"},
    };
    for (const auto& c : cases) {
        // Declared outside the branches because the two results have different types; just their
        // error text is needed afterwards.
        std::string error;
        if (c.event) {
            auto r = from_json<UiEvent>(c.json);
            ASSERT_FALSE(r) << c.json;
            error = r.error().to_string();
        } else {
            auto r = from_json<UiBound>(c.json);
            ASSERT_FALSE(r) << c.json;
            error = r.error().to_string();
        }
        // The expected texts leave out the position, so a row can be edited without counting
        // columns.
        EXPECT_EQ(without_position(error), c.error) << c.json;
        // without_position returns a text without a position unchanged, so the comparison above
        // would not notice a missing one. This check makes sure that it was there.
        EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
    }
}

// Masking hides the value but not whether it is set: an unset secret prints as None, a set
// optional one as Some(<redacted>), and a required one as <redacted>. The same marker password is
// used throughout, so a search for it finds a leak.
TEST(UiLink, LogFormsMaskSecrets) {
    UiBound::StartCodeSession start{.relay_addr = "r:1", .password = "hunter2", .allow_audio = false};
    EXPECT_EQ(to_string(UiBound(start)),
              "StartCodeSession { relay_addr: \"r:1\", password: <redacted>, desired_code: None, "
              "owner_device_id: None, relay_tls_fingerprint: None, code_mode_access: None, "
              "blackout_window_classes: None, blackout_title_patterns: None, rotate_password_on_disconnect: None, "
              "rotate_code_on_disconnect: None, lock_host_on_disconnect: None, remove_remote_wallpaper: None, "
              "show_remote_cursor: None, allow_input_blocking: None, allow_audio: Some(false), "
              "allow_blackout: None, allow_clipboard: None, allow_file_transfer: None, "
              "restrict_file_transfer_to_home: None }");
    EXPECT_EQ(to_string(UiBound(UiBound::Ping{})), "Ping");
    EXPECT_EQ(to_string(UiBound(UiBound::RotatePassword{"hunter2"})), "RotatePassword { password: <redacted> }");
    EXPECT_EQ(to_string(UiBound(UiBound::ProvisionWithToken{"hunter2", "https://c"})),
              "ProvisionWithToken { install_token: <redacted>, conductor_url: Some(\"https://c\") }");

    // The quote inside the device id must come out escaped, as d\"1, or it would seem to end the
    // string early in the log.
    UiBound::SetMachineConfig config{.device_credential = "hunter2", .device_id = "d\"1"};
    const std::string config_form = to_string(UiBound(config));
    EXPECT_TRUE(config_form.starts_with(
        "SetMachineConfig { conductor_url: None, device_credential: Some(<redacted>), device_id: Some(\"d\\\"1\"), "))
        << config_form;
    // Searches the whole text, because the check above compares only its beginning and would miss
    // a leak in a later field.
    EXPECT_EQ(config_form.find("hunter2"), std::string::npos);

    // The code stays readable while the password next to it is masked, so the two must not be
    // treated alike when this form is changed.
    UiEvent::CodeSessionStatus status{.status = SessionPhase::Waiting, .code = "123-456-789", .password = "hunter2"};
    EXPECT_EQ(to_string(UiEvent(status)),
              "CodeSessionStatus { status: Waiting, code: Some(\"123-456-789\"), password: Some(<redacted>), "
              "message: None, rejected_code: None, viewer_name: None, viewer_phone: None, viewer_avatar: None }");
    // A log line's field takes the same masked form.
    std::string field;
    // Logging goes through append_value and not through a direct to_string call, so masking has to
    // be checked on this path as well.
    log::append_value(field, UiBound(UiBound::RotatePassword{"hunter2"}));
    EXPECT_EQ(field, "RotatePassword { password: <redacted> }");
    // append_value adds to the string it is given, so the previous text must be removed for the
    // next check to look at the new field alone.
    field.clear();
    log::append_value(field, UiEvent(status));
    EXPECT_EQ(field.find("hunter2"), std::string::npos);

    // Nested values keep the log style: the session number is wrapped in Some, and the mode
    // appears as Code, not in the lower-case spelling of the JSON.
    EXPECT_EQ(to_string(UiEvent(UiEvent::Status{true, false, 501, ServiceSessionMode::Code})),
              "Status { connected_to_relay: true, paired_with_viewer: false, active_user_session: Some(501), "
              "active_mode: Some(Code) }");
}

}  // namespace
}  // namespace ov::host_ipc
