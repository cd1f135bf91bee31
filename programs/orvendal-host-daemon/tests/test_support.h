// A daemon environment in a temporary folder, a runtime for its tasks and a
// plain blocking client of its sockets, for the daemon's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov/async/task.h"
#include "ov/base/log.h"
#include "ov/conductor_client/testing/fake_conductor.h"
#include "ov/host_daemon/daemon_env.h"
#include "ov/host_daemon/peer_access.h"
#include "ov/host_daemon/session_run.h"
#include "ov/host_ipc/hello.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_ipc/ui_event.h"
#include "ov/platform/console/console_user.h"
#include "ov/proto/json.h"
#include "ov/testing/fixtures.h"

namespace ov::host_daemon::testing {

using namespace std::chrono_literals;
using conductor_client::testing::FakeConductor;
using conductor_client::testing::Reply;

// Polls `done` until it holds; the limit guards against a hang on a loaded
// machine, it measures nothing.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A conductor's answer to an install exchange (credential "CRED", raw
// public id "123456789", organisation "Org").
inline constexpr const char* kExchangeAnswer =
    R"({"device":{"id":"0b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","public_id":"123 456 789","public_id_raw":"123456789",)"
    R"("display_name":"x"},"deployment":{"id":"2b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","name":"D"},)"
    R"("organization":{"id":"1b0c2c4e-5d52-4c1a-9a43-6c8f3d0e1a11","name":"Org"},"credential":"CRED"})";

// The console seam, switched by the test while the daemon runs: the user at
// the console may change at any moment. Every `set` is told to the
// subscribers before it returns, also one that leaves the same user at the
// console (as a change of the seat that keeps its user would be).
class SwitchableConsole final : public platform::console::ConsoleUser {
public:
    std::optional<uid_t> active_uid() const override;
    std::unique_ptr<platform::console::ChangeSubscription> on_change(
        std::function<void()> changed) const override;
    void set(std::optional<uid_t> uid);
    // A change the seam has not reported yet: what `active_uid` answers
    // changes, no subscriber is told.
    void set_unreported(std::optional<uid_t> uid);

private:
    class Subscription;
    mutable std::mutex mu_;
    std::optional<uid_t> uid_;
    mutable std::uint64_t next_id_ = 0;
    mutable std::map<std::uint64_t, std::function<void()>> subscribers_;
};

class FakeMachine final : public platform::machine::MachineInfo {
public:
    Result<std::string> uuid = std::string("4C4C4544-0042-3510-8052-B4C04F4E3732");
    std::optional<std::string> name = std::string("Test Mac");
    std::map<std::string, std::string> vars;

    Result<std::string> hardware_uuid() const override;
    std::string_view hardware_uuid_source() const override;
    std::optional<std::string> computer_name() const override;
    std::optional<std::string> env(std::string_view key) const override;
    std::optional<std::filesystem::path> user_database_home() const override;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

// The state store's lines about a state file it does not use.
inline constexpr std::string_view kUnreadableLine =
    "state.json could not be read; the daemon goes on without it";
inline constexpr std::string_view kUntrustedLine =
    "state.json is not the daemon's own (another user owns it or may write it); its credential and conductor "
    "are not used";

// A state file whose credential and conductor must never be used when the
// file is damaged or not the daemon's own.
inline constexpr std::string_view kForeignState =
    R"({"device_credential": "FOREIGN", "conductor_url": "http://127.0.0.1:9/foreign"})";

// The copies of refused state files kept in `dir`, in name order.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& dir);

// The captured lines with this message text.
std::vector<ov::log::Line> lines_with(const ov::log::Capture& logs, std::string_view message);

// A Unix socket bound at a path (a file that cannot be opened), closed when
// it goes.
class LocalSocket {
public:
    explicit LocalSocket(const std::filesystem::path& path);
    ~LocalSocket();
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

private:
    int fd_;
};

// A multi-threaded runtime, taken apart in full: stop() aborts the tasks
// started with spawn() and waits for their ends while the threads still run,
// then ends and joins the threads; the io_context goes with the runtime, and
// with it whatever tasks those tasks left behind (their frames are destroyed,
// releasing what they hold). Declare it before what its tasks use and call
// stop() first in the owner's destructor, so that no task runs on while the
// objects it uses go away; I/O objects of the owner may outlive stop() but
// not the runtime.
class Runtime {
public:
    explicit Runtime(int threads = 3);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void stop();
    asio::any_io_executor executor();

    // Starts an abortable task that stop() ends.
    async::TaskHandle spawn(asio::awaitable<void> task);

    // Runs a coroutine to its end and returns its result.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
        auto done = std::make_shared<std::promise<T>>();
        auto future = done->get_future();
        asio::co_spawn(*io_, std::move(task), [done](std::exception_ptr e, T value) {
            if (e)
                done->set_exception(e);
            else
                done->set_value(std::move(value));
        });
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
        return future.get();
    }

private:
    void end_tasks();
    static asio::awaitable<void> join_all(std::vector<async::TaskHandle> tasks);

    std::unique_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::jthread> threads_;
    std::mutex mu_;
    std::vector<async::TaskHandle> tasks_;
};

// The system folder in a temporary folder, a fake conductor as the default
// endpoint, short periods.
struct TestEnv {
    Runtime rt;
    ov::testing::TempDir dir;
    FakeMachine machine;
    SwitchableConsole console;  // no console user known unless a test sets one
    FakeConductor conductor;
    StateStore store{dir.path()};
    BlockingPool blocking{2};
    DaemonEnv env{dir.path(), store, machine, console, conductor.url(), blocking, short_periods()};

    // Out of line, so that the members are built and taken apart in one
    // compiled place rather than in every test file. `threads`: the
    // runtime's; on one thread the turns of the daemon's strands come in a
    // fixed order.
    explicit TestEnv(int threads = 3);
    ~TestEnv();

    static Periods short_periods();

    std::filesystem::path state_path() const;
    void write_state(std::string_view text) const;
    DaemonState state() const;
};

// The whole daemon (its start-up, both sockets, the session manager) on a
// test environment's runtime, with the session run the test gives. A test's
// own fixture that holds more calls `t.rt.stop()` first in its destructor,
// so that the daemon's tasks end before what they use.
struct WholeDaemon {
    TestEnv t;
    PeerAccess access{t.console};
    std::filesystem::path agent_sock = t.dir.path() / "run" / "agent.sock";
    std::filesystem::path ui_sock = t.dir.path() / "run" / "ui.sock";
    async::TaskHandle task;  // the daemon's, once started

    WholeDaemon();
    ~WholeDaemon();
    void start(imp::SessionRun run);
};

// A blocking client of a daemon socket; every read waits at most 5 s.
class Client {
public:
    // A connection made by a process of user `uid` (a forked child that
    // hands the connected socket over and ends): the daemon sees that user
    // as its peer. None when the child could not connect.
    static std::unique_ptr<Client> as_user(uid_t uid, const std::filesystem::path& path);

    explicit Client(const std::filesystem::path& path);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    static std::string frame(std::string_view body);
    void send_raw(std::string_view bytes);
    template <class T>
    void send(const T& message) {
        send_raw(frame(proto::to_json(message)));
    }
    void shut_write();

    // The next frame's body, or none at end of stream or after the time limit.
    std::optional<std::string> read_frame();
    template <class T>
    std::optional<T> read() {
        auto body = read_frame();
        if (!body) return std::nullopt;
        auto value = proto::from_json<T>(*body);
        EXPECT_TRUE(value.has_value()) << *body;
        if (!value) return std::nullopt;
        return *value;
    }
    // True when the daemon closed the connection (end of stream) with
    // nothing more to read.
    // A reset counts too: closing with the client's bytes unread resets.
    bool at_eof();

private:
    struct Adopt {};
    Client(Adopt, int fd);
    bool read_exact(void* out, std::size_t n);
    int fd_ = -1;
    bool connected_ = false;
};

// True when the daemon has closed `c` or shut its sending side, whatever `c`
// has left unread. Asks without waiting.
bool shut_by_daemon(const Client& c);

// Connects as user `uid` from a forked child and reports what the daemon
// did: 1 when it answered the hello, 0 when it closed without an answer, -1
// when the child could not run. `hello` is a whole frame.
int knock_as(uid_t uid, const std::filesystem::path& path, const std::string& hello_frame);

// Many connections of user `uid` to a daemon socket, made by a forked child
// of that user that says nothing on them. `hold_open` keeps each one open
// (silent) until the flood ends, `close_at_once` closes each right after
// its connect. The child raises its own file limit, while it is still root,
// to hold them all; the daemon's side holds only what it keeps. The flood
// ends with the object: the child is ended by its pid and reaped.
class Flood {
public:
    enum class Mode { hold_open, close_at_once };
    static std::unique_ptr<Flood> start(uid_t uid, const std::filesystem::path& path, std::size_t count, Mode mode);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Waits until every connection was made (true), or the child failed.
    bool connected(std::chrono::seconds limit = 60s);

private:
    Flood(pid_t pid, int done_fd) : pid_(pid), done_fd_(done_fd) {}
    pid_t pid_;
    int done_fd_;  // the child writes one byte once connected, then waits
};

// The next code-session status on `c`, passing over other events; none once
// the connection ends or a read times out.
std::optional<host_ipc::UiEvent::CodeSessionStatus> next_status(Client& c);

}  // namespace ov::host_daemon::testing
