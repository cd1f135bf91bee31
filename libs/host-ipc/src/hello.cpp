/*
 * Builds the two greetings that open a connection and turns Hello and HelloAck into text. The
 * handshake puts the HelloAck text into its refusal errors, so a change of format here also
 * changes those messages.
 */
#include "ov/host_ipc/hello.h"

#include <unistd.h>

#include "debug_form.h"
#include "ov/proto/json.h"

namespace ov::host_ipc {

// This agent follows set_video_held and set_bitrate.
Hello agent_hello() {
    // The second value is the real user id of this process, not the effective one; getuid cannot
    // fail, so there is no error path.
    return hello::Agent{kProtocolVersion, static_cast<std::uint32_t>(::getuid()), /*flow_control=*/true};
}

Hello ui_hello() { return hello::Ui{kProtocolVersion}; }

std::string to_string(const Hello& hello) {
    struct LogForm {
        std::string operator()(const hello::Agent& m) const {
            return detail::DebugForm("Agent")
                .number("protocol_version", m.protocol_version)
                .number("session_id", m.session_id)
                .flag("video_flow_control", m.video_flow_control)
                .finish();
        }
        std::string operator()(const hello::Ui& m) const {
            return detail::DebugForm("Ui").number("protocol_version", m.protocol_version).finish();
        }
    };
    // std::visit needs an overload for each alternative, so a new kind of Hello does not compile
    // until LogForm handles it.
    return std::visit(LogForm{}, hello);
}

std::string to_string(const HelloAck& ack) {
    struct LogForm {
        std::string operator()(const hello_ack::Ok&) const { return "Ok"; }
        std::string operator()(const hello_ack::VersionMismatch& m) const {
            return detail::DebugForm("VersionMismatch").number("service_version", m.service_version).finish();
        }
        std::string operator()(const hello_ack::Rejected& m) const {
            return detail::DebugForm("Rejected").text("reason", m.reason).finish();
        }
    };
    return std::visit(LogForm{}, ack);
}

}  // namespace ov::host_ipc

OV_PROTO_JSON_INSTANTIATE(ov::host_ipc::Hello);
OV_PROTO_JSON_INSTANTIATE(ov::host_ipc::HelloAck);
