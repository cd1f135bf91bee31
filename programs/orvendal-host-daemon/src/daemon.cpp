#include "ov/host_daemon/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <exception>
#include <vector>

#include "file_util.h"
#include "ov/async/notify.h"
#include "ov/async/task.h"
#include "ov/base/log.h"
#include "ov/host_daemon/heartbeat.h"
#include "ov/host_daemon/provision.h"
#include "ov/host_daemon/session_manager.h"
#include "ov/host_daemon/ui_listener.h"
#include "ov/host_ipc/socket_paths.h"

namespace ov::host_daemon::imp {

namespace {

const ov::log::Target kLog{"orvendal_host_daemon::imp"};
const ov::log::Target kUiLog{"orvendal_host_daemon::ui_listener"};
const ov::log::Target kAgentLog{"orvendal_host_daemon::agent_link"};

// The system folder holds the credential, the install token and the
// sockets' folder: the daemon uses it only when no other user could have put
// anything there. It is not repaired: what such a user may have left in it
// (an install file naming their conductor) would then be taken as the
// installer's. A folder that is not there yet passes; the daemon creates it.
Status check_system_folder(const std::filesystem::path& dir, uid_t owner) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};  // whoever needs it fails on it with their own text
    const OwnedFd folder(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || owned_by(st, owner)) return {};
    return fail("system folder " + dir.string() + " is " + ownership_text(st) +
                "; the daemon uses it only when root or its own user owns it and no one else may write it");
}

}  // namespace

Result<asio::local::stream_protocol::acceptor> bind_socket(const asio::any_io_executor& executor,
                                                           const std::filesystem::path& path,
                                                           std::string_view what, uid_t owner) {
    const std::string failure = "bind " + std::string(what) + " socket " + path.string() + ": ";
    const auto dir = path.parent_path();
    (void)make_dirs(dir);  // a failure shows in the bind
    // Clients find the daemon by the socket's path, so whoever owns this
    // folder could put a socket of their own in the daemon's place. Its
    // mode is the daemon's to set (it holds nothing but the sockets, made
    // afresh below), its owner is not: a folder of another user is refused.
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        const OwnedFd folder(fd);
        struct stat st{};
        if (::fstat(fd, &st) == 0 && !trusted_owner(st.st_uid, owner))
            return fail(failure + "run folder " + dir.string() + " is " + ownership_text(st) +
                        "; the daemon uses it only when root or its own user owns it");
        // Whatever the umask: clients of every user must reach the sockets.
        (void)::fchmod(fd, 0755);
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    asio::local::stream_protocol::acceptor listener(executor);
    std::error_code ec;
    listener.open(asio::local::stream_protocol(), ec);
    if (!ec) listener.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(failure + ec.message());
    (void)::chmod(path.c_str(), 0666);
    return listener;
}

namespace {
// Holds the agent until it leaves, so that the agent socket's rules (one
// agent at a time, a newer one supersedes) hold as they will with a relay.
asio::awaitable<Status> no_broker(selfinit::SessionPlan, agent_link::AgentConn agent, async::WatchReceiver<bool>,
                                  PhaseCallback) {
    kLog.warn("no brokered session in this build; holding the agent until it leaves");
    char byte = 0;
    for (;;) {
        std::error_code ec;
        co_await agent.read_half.socket().async_read_some(asio::buffer(&byte, 1),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    co_return fail("agent left; no brokered session in this build");
}
}  // namespace

SessionRun unbrokered_session() { return no_broker; }

Periods periods_from_env(const platform::machine::MachineInfo& machine) {
    Periods periods;
    if (auto text = machine.env("OV_HEARTBEAT_PERIOD_MS")) {
        long long ms = 0;
        auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), ms);
        if (err == std::errc() && end == text->data() + text->size() && ms > 0)
            periods.heartbeat = std::chrono::milliseconds(ms);
    }
    return periods;
}

namespace {
// The heartbeat, both sockets and the session manager. What is started
// beside the manager is put in `started`, for the caller to end.
asio::awaitable<Status> run_services(DaemonEnv& env, PeerAccess& access, SessionRun run_session,
                                     std::vector<async::TaskHandle>& started) {
    auto status = std::make_shared<StatusPublisher>();
    auto executor = co_await asio::this_coro::executor;
    started.push_back(async::spawn(executor, heartbeat::run(env)));

    auto wake = async::Notify::create();
    auto plan = std::make_shared<PlanSlot>();

    const auto run_dir = env.system_dir / "run";
    const auto ui_path = host_ipc::socket_path_ui(run_dir);
    auto ui = bind_socket(executor, ui_path, "ui", env.state.owner());
    if (!ui) co_return fail(std::move(ui).error());
    kUiLog.info("ui socket listening", "socket", ui_path.string());
    started.push_back(async::spawn(
        executor, ui_listener::serve(std::move(*ui), ui_listener::Shared{status, wake, plan, &env, &access})));

    const auto agent_path = host_ipc::socket_path_agent(run_dir);
    auto agent = bind_socket(executor, agent_path, "agent", env.state.owner());
    if (!agent) co_return fail(std::move(agent).error());
    kAgentLog.info("agent socket listening", "socket", agent_path.string());

    ManagerParts parts{&*agent, &env, &access, status, wake, plan, std::move(run_session)};
    co_await run_session_manager(std::move(parts));
    co_return fail("session manager ended");
}
}  // namespace

asio::awaitable<Status> run(DaemonEnv& env, PeerAccess& access, SessionRun run_session) {
    kLog.info("Orvendal host daemon starting (Phase 6 root broker)");
    if (auto folder = check_system_folder(env.system_dir, env.state.owner()); !folder)
        co_return fail(std::move(folder).error());
    auto provisioned = co_await env.blocking.run([&env] { return provision::maybe_bootstrap(env); });
    if (provisioned && *provisioned) kLog.info("provisioned from install.json");

    // Nothing the daemon starts outlives it, however it ends (a socket that
    // cannot be bound, an abort, an exception): a task left running would
    // serve a socket of a daemon that has gone, and tasks suspended in one
    // another's queues and slots (a UI connection waiting for its writer,
    // the writer waiting for a change of the status slot that the
    // connection keeps) are neither resumed nor freed once the runtime has
    // stopped. An abort is thrown from the first wait after it, so the ends
    // are awaited once the throw is caught and the cancellation cleared.
    std::vector<async::TaskHandle> started;
    Status ended;
    std::exception_ptr thrown;
    try {
        ended = co_await run_services(env, access, std::move(run_session), started);
    } catch (...) {
        thrown = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    for (const auto& task : started) task.abort();
    for (const auto& task : started) co_await task.join();
    if (thrown) std::rethrow_exception(thrown);
    co_return ended;
}

}  // namespace ov::host_daemon::imp
