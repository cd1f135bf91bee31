#include "ov/host_agent/inbound_task.h"

#include <string>

#include "ov/base/log.h"
#include "ov/host_ipc/framing.h"
#include "ov/proto/json.h"
#include "log_target.h"

namespace ov::host_agent {
namespace {

// Reads only the kind of a body that failed to decode; other members are
// passed over.
struct KindOnly {
    std::string kind;
};
constexpr auto json_schema(proto::type_tag<KindOnly>) {
    return proto::record<KindOnly>("KindOnly", proto::field("kind", &KindOnly::kind));
}

// A kind is a short name; anything longer is cut, since it is the daemon's text.
std::string kind_of(std::string_view body) {
    constexpr std::size_t kLongest = 64;
    auto probe = proto::from_json<KindOnly>(body);
    if (!probe) return "(unreadable)";
    if (probe->kind.size() > kLongest) probe->kind.resize(kLongest);
    return probe->kind;
}

}  // namespace

asio::awaitable<Result<host_ipc::AgentBound>> read_command(host_ipc::UnixSocket& socket) {
    auto body = co_await host_ipc::read_frame_body(socket);
    if (!body) co_return std::unexpected(std::move(body).error());
    auto command = proto::from_json<host_ipc::AgentBound>(*body);
    if (!command) {
        command.error().context("json decode");
        kLog.warn("daemon command did not decode", "kind", kind_of(*body), "error", command.error());
    }
    co_return command;
}

asio::awaitable<Error> inbound_task(host_ipc::UnixSocket& socket, CommandDispatcher& dispatch) {
    for (;;) {
        auto command = co_await read_command(socket);
        if (!command) {
            kLog.info("daemon read loop ended", "error", command.error());
            dispatch.end_of_link();
            co_return std::move(command).error();
        }
        co_await dispatch.apply(*command);
    }
}

}  // namespace ov::host_agent
