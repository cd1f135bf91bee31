#include "command_args.h"
#include "ov/base/log.h"
#include "ov/host_lib/host.h"
#include "ov/proto/json.h"
#include "log_target.h"

namespace ov::host_lib {

// Found by the JSON writer through the record's namespace.
constexpr auto json_schema(proto::type_tag<RotationFlags>) {
    using R = RotationFlags;
    return proto::record<R>("RotationPolicy", proto::field("rotate_code_on_disconnect", &R::rotate_code_on_disconnect),
                            proto::field("rotate_password_on_disconnect", &R::rotate_password_on_disconnect),
                            proto::field("lock_host_on_disconnect", &R::lock_host_on_disconnect));
}

namespace {

struct PermissionsView {
    bool screen_recording = false;
    bool accessibility = false;
};

constexpr auto json_schema(proto::type_tag<PermissionsView>) {
    return proto::record<PermissionsView>("PermissionsView",
                                          proto::field("screen_recording", &PermissionsView::screen_recording),
                                          proto::field("accessibility", &PermissionsView::accessibility));
}

// The argument `name` as text, or the argument failure answered.
std::optional<std::string> text_arg(platform::shell::Call& call, const std::string& name) {
    auto args = Args::split(call.args_json);
    if (!args) {
        call.reply.fail(args.error());
        return std::nullopt;
    }
    auto value = args->text(call.command, name);
    if (!value) {
        call.reply.fail(value.error());
        return std::nullopt;
    }
    return std::move(*value);
}

}  // namespace

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (b < 0x20 || b == 0x7f) {
            out += "\\u{";
            if (b >= 0x10) out += kHex[b >> 4];
            out += kHex[b & 0xF];
            out += '}';
        } else {
            out += c;
        }
    }
    return out;
}

namespace own_commands {

void diag_log(platform::shell::Call& call) {
    auto msg = text_arg(call, "msg");
    if (!msg) return;
    kLog.debug("DIAG-page: " + escape_controls(*msg));
    call.reply.ok("null");
}

void check_permissions(Host& host, platform::shell::Call& call) {
    PermissionsView view;
    if (host.permissions) {
        view.screen_recording = host.permissions->screen_recording();
        view.accessibility = host.permissions->accessibility();
    }
    call.reply.ok(proto::to_json(view));
}

void get_rotation_policy(Host& host, platform::shell::Call& call) {
    RotationFlags flags = host.data ? host.data->rotation() : RotationFlags{};
    call.reply.ok(proto::to_json(flags));
}

// The session as the pages were last told of it, and whether the daemon
// link is up: a page that opens while a session runs shows that session's
// status, code and password instead of a state of its own making. Answered
// at once, on the thread that delivers events to the page: the events still
// on their way when it answers end with the one it answered, and any later
// one is newer.
void current_session(Host& host, platform::shell::Call& call) {
    if (!host.session) return call.reply.fail("command current_session: application state is not registered");
    const bool linked = host.session->service_connected.load(std::memory_order_acquire);
    call.reply.ok(R"({"session":)" + host.session->latest.json() + R"(,"service_connected":)" +
                  (linked ? "true" : "false") + "}");
}

void open_permission_pane(Host& host, platform::shell::Call& call) {
    auto pane = text_arg(call, "pane");
    if (!pane) return;
    std::string address;
    if (*pane == "accessibility") address = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    else if (*pane == "screen-recording")
        address = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    else return call.reply.fail("unknown pane: " + *pane);
    if (!host.panes) return call.reply.fail("failed to open System Settings: no settings tool");
    if (auto s = host.panes->open(address); !s)
        return call.reply.fail("failed to open System Settings: " + s.error().to_string());
    call.reply.ok("null");
}

void rotate_password(platform::shell::Call& call) {
    if (!text_arg(call, "password")) return;
    call.reply.fail("orvendal-host-service IPC is Windows-only");
}

}  // namespace own_commands

}  // namespace ov::host_lib
