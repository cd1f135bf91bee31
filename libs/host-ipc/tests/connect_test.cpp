#include "ov/host_ipc/connect.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <string>

#include "ov/host_ipc/socket_paths.h"
#include "ov/testing/fixtures.h"
#include "test_support.h"

namespace ov::host_ipc {
namespace {

using namespace std::chrono_literals;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

TEST(SocketPaths, DaemonDirectoryJoinedWithTheFileNames) {
    EXPECT_EQ(socket_path_agent(), "/Library/Application Support/Orvendal/run/agent.sock");
    EXPECT_EQ(socket_path_ui(), "/Library/Application Support/Orvendal/run/ui.sock");
    EXPECT_EQ(socket_path_ui("/tmp/t/"), "/tmp/t/ui.sock");
}

TEST(SocketPaths, SystemFolderMovesWithTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* system;
    };
    const Case cases[] = {
        {nullptr, "/Library/Application Support/Orvendal"},
        {"", "/Library/Application Support/Orvendal"},
        {"/tmp/ov-sys", "/tmp/ov-sys"},
    };
    const char* saved = std::getenv("OV_SYSTEM_DIR");
    const std::string saved_value = saved ? saved : "";
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("OV_SYSTEM_DIR", c.value, 1);
        } else {
            ::unsetenv("OV_SYSTEM_DIR");
        }
        EXPECT_EQ(system_dir(), c.system);
        EXPECT_EQ(socket_dir(), std::filesystem::path(c.system) / "run");
    }
    if (saved) {
        ::setenv("OV_SYSTEM_DIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("OV_SYSTEM_DIR");
    }
}

TEST(ConnectWithRetry, ConnectsAtOnceWhenTheSocketIsBound) {
    ov::testing::TempDir dir;
    asio::io_context io;
    auto path = dir.path() / "agent.sock";
    stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(path.string()));

    constexpr auto kDelay = 30s;
    auto start = Clock::now();
    auto socket = test::run(io, connect_with_retry(path, 5, kDelay));
    ASSERT_TRUE(socket) << socket.error().to_string();
    EXPECT_TRUE(socket->is_open());
    EXPECT_LT(Clock::now() - start, kDelay) << "connected without waiting for a second attempt";
}

// The elapsed time tells the attempt count: n attempts wait n - 1 delays, and
// never after the last attempt. The delays are long beside an attempt (a
// connect to a missing path), so a loaded machine's stalls stay well inside
// the one delay that tells n - 1 waits from n.
TEST(ConnectWithRetry, AttemptCountAndLastError) {
    struct Case {
        std::uint32_t attempts;
        Clock::duration delay;
        Clock::duration min_elapsed;
        Clock::duration max_elapsed;
    };
    const Case cases[] = {
        {0, 30s, 0ms, 30s},  // still one attempt, no wait
        {1, 30s, 0ms, 30s},  // no wait after the only attempt
        {3, 2s, 4s, 6s},     // two waits between three attempts (a third would reach 6 s)
    };
    ov::testing::TempDir dir;
    const auto path = dir.path() / "agent.sock";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempts);
        asio::io_context io;
        auto start = Clock::now();
        auto socket = test::run(io, connect_with_retry(path, c.attempts, c.delay));
        auto elapsed = Clock::now() - start;
        ASSERT_FALSE(socket);
        EXPECT_EQ(socket.error().to_string(), "connect " + path.string() + ": No such file or directory");
        EXPECT_GE(elapsed, c.min_elapsed);
        EXPECT_LT(elapsed, c.max_elapsed);
    }
}

TEST(ConnectWithRetry, SucceedsOnceTheDaemonBindsLate) {
    ov::testing::TempDir dir;
    asio::io_context io;
    const auto path = dir.path() / "agent.sock";
    std::optional<stream_protocol::acceptor> acceptor;
    // Stamped before the bind's timer is armed: the bind, and so the
    // connect, can come no sooner than 100 ms after the stamp.
    const auto start = Clock::now();
    asio::steady_timer bind_later(io, 100ms);
    bind_later.async_wait([&](std::error_code) { acceptor.emplace(io, stream_protocol::endpoint(path.string())); });

    // Patience for 50 attempts, far beyond the bind: the connect succeeds
    // on a retry once the socket is there, and not before.
    auto socket = test::run(io, connect_with_retry(path, 50, 30ms));
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(socket) << socket.error().to_string();
    EXPECT_TRUE(acceptor.has_value());
    EXPECT_GE(elapsed, 100ms);
}

TEST(ConnectWithRetry, PathTooLongForASocketFailsAsAValue) {
    asio::io_context io;
    const std::string path = "/tmp/" + std::string(200, 'x');
    auto socket = test::run(io, connect_with_retry(path, 1, 0ms));
    ASSERT_FALSE(socket);
    EXPECT_TRUE(socket.error().to_string().starts_with("connect " + path + ": "));
}

}  // namespace
}  // namespace ov::host_ipc
