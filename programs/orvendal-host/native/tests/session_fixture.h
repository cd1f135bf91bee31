// A host ready for session starts: permissions granted, the fake conductor
// with a relay to hand out, a runner that records what it was asked to host,
// a manual clock for the heartbeat and the daemon's socket in the test folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_shell.h"
#include "ov/base/log.h"
#include "ov/host_lib/sessions.h"
#include "test_support.h"

namespace ov::host_lib::testing {

using namespace std::chrono_literals;
using conductor_client::testing::Reply;

inline constexpr const char* kFp = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
// The "session-event" the page is sent when nothing runs.
inline constexpr const char* kIdleEvent = R"({"status":"idle","code":null,"message":null,"relay":null})";
// The idle the application says once it has ended the session of an
// identity the machine no longer has.
inline constexpr const char* kIdentityChangedIdleEvent =
    R"({"status":"idle","code":null,"message":null,"relay":null,"identity_changed":true})";

struct CountingProbe final : PermissionProbe {
    std::atomic<bool> screen{true}, input{true};
    std::atomic<int> asked{0};
    bool screen_recording() override {
        ++asked;
        return screen;
    }
    bool accessibility() override {
        ++asked;
        return input;
    }
};

// Each start runs until aborted; `running` counts the ones not yet ended.
// With `linger` an aborted one goes on, as a session's teardown does, until
// release().
struct FakeRunner {
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<InProcessParams> started;
    std::vector<RunnerStatus> statuses;
    int running = 0;
    bool linger = false;
    bool released = false;

    InProcessRunner fn() {
        return [this](InProcessParams params, RunnerStatus status) {
            std::lock_guard lock(mu);
            started.push_back(std::move(params));
            statuses.push_back(std::move(status));
            ++running;
            return TaskHandle::start([this](std::stop_token stop) {
                std::unique_lock lock(mu);
                cv.wait(lock, stop, [] { return false; });
                if (linger) cv.wait(lock, [this] { return released; });
                --running;
                cv.notify_all();
            });
        };
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    int count_running() {
        std::lock_guard lock(mu);
        return running;
    }
    bool wait_running(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return running == n; });
    }
    std::size_t count_started() {
        std::lock_guard lock(mu);
        return started.size();
    }
};

struct SessionHost {
    TestApp t;
    FakeShell shell;
    CountingProbe probe;
    ManualClock clock;
    FakeRunner runner;
    Host host;
    ov::log::Capture capture;

    SessionHost() {
        host.app = t.app;
        host.permissions = &probe;
        host.data = std::make_shared<AppData>();
        host.session = std::make_shared<SessionState>();
        host.daemon_socket = t.dir.path() / "run" / "ui.sock";
        host.daemon_request_limit = 2000ms;
        host.clock = &clock;
        host.in_process_runner = runner.fn();
        follow_device_identity(shell, host);
        t.conductor.set("GET", "/api/v1/relays/pick",
                        Reply::with_status(200, std::string(R"({"relay_addr":"127.0.0.1:4433","relay":{)") +
                                                    R"("display_name":"R","region":"eu","tls_fingerprint":")" + kFp +
                                                    R"("}})"));
        t.conductor.set("POST", "/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
        t.conductor.set("POST", "/api/v1/devices/self/stop-sharing", Reply::with_status(204, ""));
    }
    ~SessionHost() {
        if (host.session->in_process_task) host.session->in_process_task->abort();
        host.session->in_process_task.reset();
        host.session->heartbeat_task.reset();  // stops and joins
        EXPECT_TRUE(runner.wait_running(0)) << "a runner was left running";
    }

    // An enrolled Mac whose relay-connect answer is `answer_fields` (JSON members).
    void enrol(const std::string& answer_fields) {
        host.data->with_state([](Persisted& p) {
            p.device_credential = "dev-cred";
            p.device_id = Uuid::parse(kDeviceId);
            p.device_public_id_raw = "123456789";
        });
        t.conductor.set("POST", "/api/v1/devices/self/relay-connect",
                        Reply::with_status(200, R"({"relay_addr":"127.0.0.1:4433","ticket":"tk",)"
                                                R"("expires_at":"2030-01-01T00:00:00Z")" +
                                                    answer_fields + "}"));
    }
    CommandResult anonymous(std::optional<std::string> password = std::nullopt,
                            std::optional<std::string> code = std::nullopt) {
        return start_session(shell, host, StartSessionArgs{StartSessionArgs::Anonymous{password, code}});
    }
    CommandResult ticket(std::optional<std::string> password = std::nullopt) {
        return start_session(shell, host, StartSessionArgs{StartSessionArgs::Ticket{password}});
    }
    std::size_t requests_to(const std::string& target) {
        std::size_t n = 0;
        for (const auto& r : t.conductor.requests()) n += r.target == target;
        return n;
    }
    bool has_in_process() {
        std::lock_guard lock(host.session->in_process_mu);
        return host.session->in_process_task.has_value();
    }
    bool has_heartbeat() {
        std::lock_guard lock(host.session->heartbeat_mu);
        return host.session->heartbeat_task.has_value();
    }
    // Until every runner that was aborted has returned, so that nothing of
    // theirs (a retry, an open socket) can follow.
    bool ended_runners_returned(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(host.session->in_process_mu);
                auto& ending = host.session->ending_in_process;
                if (!ending.empty() &&
                    std::all_of(ending.begin(), ending.end(), [](auto& r) { return r.returned(); }))
                    return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
};

struct SessionFixture : ::testing::Test, SessionHost {
    void SetUp() override { ASSERT_TRUE(ov::log::set_filter("info,orvendal_host_lib=debug")); }
    void TearDown() override { (void)ov::log::set_filter("info"); }
};

}  // namespace ov::host_lib::testing
