/*
 * Pins the JSON of the host control commands and of the results that answer them. Wire form tests
 * fix how each value is written, and read tests fix what is accepted, what falls back to "unknown"
 * and what is refused. The line between the last two matters most: an unfamiliar command or panel
 * name is tolerated, while a bad value in a known command is an error, and that error also fails
 * the input event around it.
 */
#include "ov/proto/host_control.h"

#include <gtest/gtest.h>

#include "message_test_support.h"
#include "ov/proto/input_event.h"

namespace ov::proto {
namespace {

using test_support::expect_wire_form;
using test_support::read_error;
using test_support::ReadCase;
using test_support::rewritten;

TEST(HostControlCmdWireForm, EveryCommandWritesItsKindAndMembers) {
    // The capture scale case covers both ends of the u32 range, 4294967295 and 0. A monitor id is
    // text even when it looks like a number, so it is written with quotes.
    const std::pair<HostControlCmd, const char*> cases[] = {
        {HostControlCmd::SendCtrlAltDel{}, R"({"kind":"send_ctrl_alt_del"})"},
        {HostControlCmd::ForceKeyframe{}, R"({"kind":"force_keyframe"})"},
        {HostControlCmd::LockWorkstation{}, R"({"kind":"lock_workstation"})"},
        {HostControlCmd::Reboot{}, R"({"kind":"reboot"})"},
        {HostControlCmd::SetInputDisabled{true}, R"({"kind":"set_input_disabled","disabled":true})"},
        {HostControlCmd::SetBlackout{false}, R"({"kind":"set_blackout","enabled":false})"},
        {HostControlCmd::SetWallpaperRemoved{true}, R"({"kind":"set_wallpaper_removed","removed":true})"},
        {HostControlCmd::SetShowHostCursor{false}, R"({"kind":"set_show_host_cursor","shown":false})"},
        {HostControlCmd::SetQuality{Quality::Low}, R"({"kind":"set_quality","quality":"low"})"},
        {HostControlCmd::SetQuality{Quality::Medium}, R"({"kind":"set_quality","quality":"medium"})"},
        {HostControlCmd::SetQuality{Quality::High}, R"({"kind":"set_quality","quality":"high"})"},
        {HostControlCmd::SetPaused{true}, R"({"kind":"set_paused","paused":true})"},
        {HostControlCmd::SetDisplayResolution{1920, 1080},
         R"({"kind":"set_display_resolution","width":1920,"height":1080})"},
        {HostControlCmd::SetCaptureScale{4294967295u, 0},
         R"({"kind":"set_capture_scale","width":4294967295,"height":0})"},
        {HostControlCmd::SetMonitor{"2"}, R"({"kind":"set_monitor","id":"2"})"},
        {HostControlCmd::LogoffActiveSession{}, R"({"kind":"logoff_active_session"})"},
        {HostControlCmd::Shutdown{}, R"({"kind":"shutdown"})"},
        {HostControlCmd::OpenSystemPanel{SystemPanel::DisplaySettings},
         R"({"kind":"open_system_panel","panel":"display_settings"})"},
        {HostControlCmd::OpenSystemPanel{SystemPanel::GroupPolicy},
         R"({"kind":"open_system_panel","panel":"group_policy"})"},
        {HostControlCmd::OpenSystemPanel{SystemPanel::Unknown},
         R"({"kind":"open_system_panel","panel":"unknown"})"},
        {HostControlCmd::Unknown{}, R"({"kind":"unknown"})"},
    };
    for (const auto& [cmd, json] : cases) {
        expect_wire_form(cmd, json);
        // The result's name is the written kind.
        const std::string kind = std::string(R"({"kind":")") + std::string(host_control_cmd_kind(cmd)) + "\"";
        // The prefix ends with the closing quote of the kind, as in {"kind":"reboot", so a name
        // that is only the beginning of the right one does not pass.
        EXPECT_TRUE(std::string_view(json).starts_with(kind)) << json;
    }
}

TEST(HostControlCmdWireForm, PanelNamesFollowDeclarationOrder) {
    // The position in this list is the enum's numeric value: 0 is display_settings and 17 is
    // unknown. A panel inserted in the middle of the enum must be inserted at the same place here,
    // or every later name is compared with the wrong value.
    const char* names[] = {"display_settings", "taskbar_settings",      "network_adapters",
                           "network_advanced", "wifi_settings",         "system_properties",
                           "device_manager",   "about_system",          "computer_management",
                           "services",         "event_viewer",          "task_manager",
                           "disk_management",  "programs_and_features", "windows_update",
                           "work_or_school",   "group_policy",          "unknown"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        HostControlCmd cmd = HostControlCmd::OpenSystemPanel{static_cast<SystemPanel>(i)};
        expect_wire_form(cmd, std::string(R"({"kind":"open_system_panel","panel":")") + names[i] + "\"}");
    }
}

TEST(HostControlCmdRead, CatchAllsAndIgnoredMembers) {
    // Names are matched by exact case, so "Reboot" does not reach the reboot command. An unknown
    // panel keeps its command and only the panel becomes unknown. A width and height of 0 pass,
    // since reading checks the number type and not whether the size makes sense.
    const ReadCase cases[] = {
        {R"({"kind":"Reboot"})", R"({"kind":"unknown"})"},
        {R"({"kind":"restart"})", R"({"kind":"unknown"})"},
        {R"({"kind":"unknown","x":1})", R"({"kind":"unknown"})"},
        {R"({"kind":"lock_workstation","now":true})", R"({"kind":"lock_workstation"})"},
        {R"({"panel":"control_panel","kind":"open_system_panel"})",
         R"({"kind":"open_system_panel","panel":"unknown"})"},
        {R"({"kind":"set_display_resolution","width":0,"height":0})",
         R"({"kind":"set_display_resolution","width":0,"height":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewritten<HostControlCmd>(c.json), c.expected) << c.json;
}

TEST(HostControlCmdRead, MalformedCommandsFailWithPositionedText) {
    // Quality has no catch-all, so "ultra" is an error where an unknown panel name is not. The
    // panel's catch-all covers strings only: null is still refused. No value is converted to fit,
    // so 1920.0 is not a u32 and "true" is not a boolean. A missing field is reported at the
    // closing brace, such as column 22 for the first case.
    const ReadCase cases[] = {
        {R"({"kind":"set_quality"})", "missing field `quality` at line 1 column 22"},
        {R"({"kind":"set_quality","quality":"ultra"})",
         "unknown variant `ultra`, expected one of `low`, `medium`, `high` at line 1 column 39"},
        {R"({"kind":"set_quality","quality":"High"})",
         "unknown variant `High`, expected one of `low`, `medium`, `high` at line 1 column 38"},
        {R"({"kind":"set_quality","quality":2})",
         "invalid type: integer `2`, expected string or map at line 1 column 33"},
        {R"({"kind":"open_system_panel","panel":null})",
         "invalid type: null, expected string or map at line 1 column 40"},
        {R"({"kind":"set_capture_scale"})", "missing field `width` at line 1 column 28"},
        {R"({"kind":"set_display_resolution","width":1920.0,"height":1080})",
         "invalid type: floating point `1920.0`, expected u32 at line 1 column 47"},
        {R"({"kind":"set_display_resolution","width":-1,"height":1080})",
         "invalid value: integer `-1`, expected u32 at line 1 column 43"},
        {R"({"kind":"set_display_resolution","width":4294967296,"height":1080})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
        {R"({"kind":"set_monitor","id":1})",
         "invalid type: integer `1`, expected a string at line 1 column 28"},
        {R"({"kind":"set_paused","paused":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 36"},
        {R"({"kind":"set_paused"})", "missing field `paused` at line 1 column 21"},
        // Position numbers are not variant names.
        {R"({"kind":8,"quality":"low"})",
         "invalid type: integer `8`, expected variant identifier at line 1 column 9"},
        {R"("reboot")",
         "invalid type: string \"reboot\", expected internally tagged enum HostControlCmd at line 1 column "
         "8"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<HostControlCmd>(c.json), c.expected) << c.json;
}

TEST(HostControlCmdRead, BadCommandFailsItsInputEventButUnknownNamesDoNot) {
    // The same command read alone fails at column 39. Here 28 characters of the event come before
    // it, so the position is 67: columns count from the start of the whole document.
    EXPECT_EQ(
        read_error<InputEvent>(R"({"kind":"HostControl","cmd":{"kind":"set_quality","quality":"ultra"}})"),
        "unknown variant `ultra`, expected one of `low`, `medium`, `high` at line 1 column 67");
    EXPECT_EQ(
        rewritten<InputEvent>(R"({"kind":"HostControl","cmd":{"kind":"open_system_panel","panel":"x"}})"),
        R"({"kind":"HostControl","cmd":{"kind":"open_system_panel","panel":"unknown"}})");
}

TEST(HostControlResult, NamesTheCommandByItsVariantNotByWhatWasRead) {
    // The read succeeds although no command has this name, because it falls back to Unknown. The
    // assertion must come before the table, which dereferences the value.
    auto restart = from_json<HostControlCmd>(R"({"kind":"restart"})");
    ASSERT_TRUE(restart);
    // Without an error text the member is written as null, not left out. The result for "restart"
    // says "unknown", because the original word is not kept after reading. For a panel command
    // only the command is named, not which panel was asked for.
    const std::pair<HostControlResult, const char*> cases[] = {
        {HostControlResult::for_command(HostControlCmd::SetPaused{true}),
         R"({"cmd":"set_paused","error":null})"},
        {HostControlResult::for_command(HostControlCmd::Reboot{}, "not permitted: \"root\""),
         R"({"cmd":"reboot","error":"not permitted: \"root\""})"},
        {HostControlResult::for_command(*restart), R"({"cmd":"unknown","error":null})"},
        {HostControlResult::for_command(HostControlCmd::OpenSystemPanel{SystemPanel::Services}),
         R"({"cmd":"open_system_panel","error":null})"},
    };
    for (const auto& [result, json] : cases) expect_wire_form(result, json);
}

}  // namespace
}  // namespace ov::proto
