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
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ov/async/task.h"
#include "ov/conductor_client/testing/fake_conductor.h"
#include "ov/host_daemon/daemon_env.h"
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
// the console may change at any moment.
class SwitchableConsole final : public platform::console::ConsoleUser {
public:
    std::optional<uid_t> active_uid() const override {
        std::lock_guard lock(mu_);
        return uid_;
    }
    void set(std::optional<uid_t> uid) {
        std::lock_guard lock(mu_);
        uid_ = uid;
    }

private:
    mutable std::mutex mu_;
    std::optional<uid_t> uid_;
};

class FakeMachine final : public platform::machine::MachineInfo {
public:
    Result<std::string> uuid = std::string("4C4C4544-0042-3510-8052-B4C04F4E3732");
    std::optional<std::string> name = std::string("Test Mac");
    std::map<std::string, std::string> vars;

    Result<std::string> hardware_uuid() const override { return uuid; }
    std::string_view hardware_uuid_source() const override { return "test-uuid reader"; }
    std::optional<std::string> computer_name() const override { return name; }
    std::optional<std::string> env(std::string_view key) const override {
        auto it = vars.find(std::string(key));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::filesystem::path> user_database_home() const override { return std::nullopt; }
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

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
    explicit Runtime(int threads = 3) : io_(std::make_unique<asio::io_context>()), guard_(io_->get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
    }
    ~Runtime() { stop(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void stop() {
        if (threads_.empty()) return;
        end_tasks();
        guard_.reset();
        io_->stop();
        threads_.clear();
    }
    asio::any_io_executor executor() { return io_->get_executor(); }

    // Starts an abortable task that stop() ends.
    async::TaskHandle spawn(asio::awaitable<void> task) {
        auto handle = async::spawn(executor(), std::move(task));
        std::lock_guard lock(mu_);
        tasks_.push_back(handle);
        return handle;
    }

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
    void end_tasks() {
        std::vector<async::TaskHandle> tasks;
        {
            std::lock_guard lock(mu_);
            tasks.swap(tasks_);
        }
        for (const auto& t : tasks) t.abort();
        auto joined = std::make_shared<std::promise<void>>();
        auto ended = joined->get_future();
        asio::co_spawn(*io_, join_all(std::move(tasks)), [joined](std::exception_ptr) { joined->set_value(); });
        if (ended.wait_for(20s) != std::future_status::ready)
            ADD_FAILURE() << "a test task did not end within 20 s of its abort";
    }
    static asio::awaitable<void> join_all(std::vector<async::TaskHandle> tasks) {
        for (const auto& t : tasks) co_await t.join();
    }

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

    ~TestEnv() { rt.stop(); }

    static Periods short_periods() {
        Periods p;
        p.heartbeat = 200ms;
        p.idle_wait = 300ms;
        p.supersede_retry = 100ms;
        p.hello_timeout = 500ms;
        p.agent_watch = 50ms;
        p.conductor_request = 3000ms;
        p.install_exchange = 3000ms;
        return p;
    }

    std::filesystem::path state_path() const { return dir.path() / "state.json"; }
    void write_state(std::string_view text) const { write_text(state_path(), text); }
    DaemonState state() const {
        auto s = store.load();
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
        return s ? *s : DaemonState{};
    }
};

// A blocking client of a daemon socket; every read waits at most 5 s.
class Client {
public:
    // A connection made by a process of user `uid` (a forked child that
    // hands the connected socket over and ends): the daemon sees that user
    // as its peer. None when the child could not connect.
    static std::unique_ptr<Client> as_user(uid_t uid, const std::filesystem::path& path);

    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    static std::string frame(std::string_view body) {
        std::string out(4, '\0');
        const auto n = static_cast<std::uint32_t>(body.size());
        out[0] = static_cast<char>(n >> 24);
        out[1] = static_cast<char>(n >> 16);
        out[2] = static_cast<char>(n >> 8);
        out[3] = static_cast<char>(n);
        return out + std::string(body);
    }
    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    template <class T>
    void send(const T& message) {
        send_raw(frame(proto::to_json(message)));
    }
    void shut_write() { ::shutdown(fd_, SHUT_WR); }

    // The next frame's body, or none at end of stream or after the time limit.
    std::optional<std::string> read_frame() {
        unsigned char head[4];
        if (!read_exact(head, 4)) return std::nullopt;
        const std::uint32_t n = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 |
                                std::uint32_t{head[2]} << 8 | head[3];
        std::string body(n, '\0');
        if (n && !read_exact(body.data(), n)) return std::nullopt;
        return body;
    }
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
    bool at_eof() {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    struct Adopt {};
    Client(Adopt, int fd) : fd_(fd), connected_(true) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool read_exact(void* out, std::size_t n) {
        auto* p = static_cast<char*>(out);
        while (n) {
            ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// Connects as user `uid` from a forked child and reports what the daemon
// did: 1 when it answered the hello, 0 when it closed without an answer, -1
// when the child could not run. `hello` is a whole frame.
int knock_as(uid_t uid, const std::filesystem::path& path, const std::string& hello_frame);


}  // namespace ov::host_daemon::testing
