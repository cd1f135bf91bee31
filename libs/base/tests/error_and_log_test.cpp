/*
 * Exercises error contexts, log filtering and capture, both process runners, thread names and
 * debug quoting through their public functions. The system runner tests start real programs and
 * use /proc, so they need a Linux-like machine; the recording runner tests start nothing. The log
 * filter is shared by the whole process, so the tests that change it set it back to info at the
 * end. Results are asserted before they are dereferenced, since most calls return a value or an
 * error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "ov/base/error.h"
#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/base/thread.h"

namespace {

// Fails only on empty input and otherwise gives 443, so the tests can pick either path through the
// caller's argument.
ov::Result<int> parse_port(std::string_view s) {
    if (s.empty()) return ov::fail("empty port");
    return 443;
}

ov::Result<int> connect_relay(std::string_view port) {
    // On failure OV_TRY leaves the function with the error, which already carries this context; on
    // success p is 443 and the result 444.
    OV_TRY(int p, ov::context(parse_port(port), "parse relay address"));
    return p + 1;
}

TEST(Error, ContextChainReadsOutermostFirst) {
    auto r = ov::context(connect_relay(""), "send RegisterHost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause(), "empty port");
    // The outer caller's context comes first although it was added last.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"send RegisterHost", "parse relay address"}));
    EXPECT_EQ(r.error().to_string(), "send RegisterHost: parse relay address: empty port");
    EXPECT_EQ(connect_relay("x").value(), 444);
}

// The kind is set once at the bottom, and two contexts put on top must neither clear it nor show
// it in the text.
TEST(Error, KindOutlivesTheContextsAddedAbove) {
    EXPECT_EQ(ov::Error("x").kind(), "");
    ov::Error e =
        ov::Error("no answer").set_kind("handshake-timeout").context("await connect").context("session");
    EXPECT_EQ(e.kind(), "handshake-timeout");
    EXPECT_EQ(e.to_string(), "session: await connect: no answer");
}

TEST(LogFilter, LongestMatchingModuleWins) {
    ASSERT_TRUE(ov::log::set_filter("warn,orvendal_transport=debug,orvendal_transport::p2p_probe=trace"));
    EXPECT_EQ(ov::log::level_for("orvendal_proto"), ov::log::Level::warn);
    EXPECT_EQ(ov::log::level_for("orvendal_transport"), ov::log::Level::debug);
    EXPECT_EQ(ov::log::level_for("orvendal_transport::p2p_probe"), ov::log::Level::trace);
    // A module item covers sub-targets only at a "::" boundary.
    EXPECT_EQ(ov::log::level_for("orvendal_transport_extra"), ov::log::Level::warn);

    // Built after the filter was set, so it gets its level in the constructor:
    // "orvendal_transport" covers it and "orvendal_transport::p2p_probe" does not, which gives
    // debug.
    ov::log::Target target{"orvendal_transport::quic"};
    EXPECT_TRUE(target.enabled(ov::log::Level::debug));
    EXPECT_FALSE(target.enabled(ov::log::Level::trace));
    // The target already exists here, so this checks that a new filter reaches registered targets
    // and not only new ones.
    ASSERT_TRUE(ov::log::set_filter("error"));
    EXPECT_FALSE(target.enabled(ov::log::Level::warn));

    EXPECT_FALSE(ov::log::set_filter("orvendal_proto=loud"));
    EXPECT_FALSE(target.enabled(ov::log::Level::warn)) << "a refused filter changes nothing";
    ASSERT_TRUE(ov::log::set_filter("info"));
}

TEST(LogFields, ValuesWithSpacesAreQuoted) {
    std::string out;
    ov::log::append_field(out, "code", "123-456-789");
    ov::log::append_field(out, "error", "send RegisterHost: \"reset\"");
    ov::log::append_field(out, "empty", "");
    // The plain code stays bare, the text with spaces is quoted with its inner quotes escaped, and
    // the empty value shows as "" so that it stays visible.
    EXPECT_EQ(out, R"( code=123-456-789 error="send RegisterHost: \"reset\"" empty="")");
}

TEST(ProcessExit, Texts) {
    EXPECT_EQ((ov::ProcessExit{ov::ProcessExit::Kind::exited, 3}).to_string(), "exit status: 3");
    EXPECT_EQ((ov::ProcessExit{ov::ProcessExit::Kind::signalled, 9}).to_string(), "signal: 9 (SIGKILL)");
}

TEST(ProcessRunner, SystemRunnerRefusesRelativePaths) {
    auto runner = ov::make_system_process_runner();
    // A bare name is refused before anything is spawned, so this fails even though a program of
    // that name can be found through PATH.
    auto r = runner->run({"true"});
    ASSERT_FALSE(r);
    auto ok = runner->run({"/bin/true"});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success());
    // A program that runs and exits with 1 is a value, not an error; callers must look at
    // success() as well as at the Result.
    auto bad = runner->run({"/bin/false"});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->to_string(), "exit status: 1");
}

TEST(ProcessRunner, OutputIsCollectedAndCapped) {
    auto runner = ov::make_system_process_runner();
    auto echo = runner->run_output({"/bin/echo", "Studio Mac"});
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->exit.success());
    EXPECT_EQ(echo->out, "Studio Mac\n");
    // More than the cap: the rest is drained, so the child ends and is reaped.
    auto big = runner->run_output({"/usr/bin/head", "-c", "200000", "/dev/zero"});
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->exit.success());
    // 200,000 bytes are written and 65,536 kept. Had reading stopped at the cap, head would block
    // on the full pipe and the wait would never return.
    EXPECT_EQ(big->out.size(), ov::kMaxProcessOutput);
    EXPECT_FALSE(runner->run_output({"echo"}));
    auto failed = runner->run_output({"/bin/false"});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->exit.to_string(), "exit status: 1");
}

// A child gets the standard streams and nothing else of its parent, though
// the parent holds a socket opened without close-on-exec.
TEST(ProcessRunner, ChildrenInheritOnlyTheStandardStreams) {
    const int leaky = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(leaky, 0);
    // Proves that the socket would really be inherited by default; otherwise the comparison below
    // would pass without testing anything.
    ASSERT_EQ(::fcntl(leaky, F_GETFD) & FD_CLOEXEC, 0);
    auto runner = ov::make_system_process_runner();
    // The shell lists its own descriptors; "; true" keeps it from handing
    // its process over to ls, which opens the listing itself. The started
    // child sends its list to a file with exec: a redirection of one command
    // would have the shell keep a copy of its output meanwhile.
    auto listed = runner->run_output({"/bin/sh", "-c", "ls /proc/$$/fd; true"});
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/ov-fd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string list_file = std::string(folder) + "/fds";
    // With sh -c, the first argument after the script becomes $0, which passes the file name
    // without building it into the command. $$ is the shell's own process id.
    auto started = runner->start({"/bin/sh", "-c", "exec > \"$0\"; ls /proc/$$/fd; true", list_file});
    std::optional<ov::ProcessExit> ended;
    // Failures are only stored here and asserted further down, after the socket has been closed,
    // so an early return cannot leave it open for later tests.
    if (started) {
        auto waited = (*started)->wait_for(std::chrono::seconds(20));
        if (waited) ended = *waited;
    }
    ::close(leaky);
    // Collects the words into a set, so the order in which ls prints the descriptors does not
    // matter.
    const auto words_of = [](std::istream& in) {
        return std::set<std::string>{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    };
    const std::set<std::string> standard{"0", "1", "2"};
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_TRUE(listed->exit.success());
    std::istringstream words(listed->out);
    // run_output replaces the child's standard output with a pipe, so this also shows that the
    // pipe's original descriptor numbers did not reach the child beside 1.
    EXPECT_EQ(words_of(words), standard) << listed->out;
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(ended) << "the started child did not end";
    std::ifstream file(list_file);
    EXPECT_EQ(words_of(file), standard);
    std::filesystem::remove_all(folder);
}

// A started child is reaped by its handle: with a limit it may still run,
// then it can be killed; its exit status is its own.
TEST(ProcessRunner, StartedChildrenAreReapedByTheirHandle) {
    auto runner = ov::make_system_process_runner();
    EXPECT_FALSE(runner->start({"sleep", "1"}));
    // Sleeps far longer than the test may take, so the child is surely still running at the
    // zero-limit check and has to be ended by kill.
    auto sleeper = runner->start({"/bin/sleep", "600"});
    ASSERT_TRUE(sleeper) << sleeper.error().to_string();
    auto running = (*sleeper)->wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(running);
    // The outer Result holds a value while the inner optional is empty: still running is not an
    // error.
    EXPECT_FALSE(*running);
    auto killed = (*sleeper)->kill();
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->to_string(), "signal: 9 (SIGKILL)");

    auto three = runner->start({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(three);
    auto exit = (*three)->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(exit);
    // The 20 seconds are only an upper bound; wait_for returns as soon as the child ends.
    ASSERT_TRUE(*exit) << "the child did not end in time";
    EXPECT_EQ((*exit)->to_string(), "exit status: 3");
}

// The recording runner's children: held ones run until released or killed.
TEST(RecordingProcessRunner, HeldChildrenRunUntilReleasedOrKilled) {
    // These commands are only recorded, never run, so naming a reboot here has no effect on the
    // machine.
    ov::RecordingProcessRunner runner;
    runner.hold_children();
    // One result is scripted for two starts: the first child takes status 4 and the second gets
    // the default exit 0, which its kill then replaces.
    runner.push_result(ov::ProcessExit{ov::ProcessExit::Kind::exited, 4});
    auto first = runner.start({"/sbin/shutdown", "-r", "now"});
    auto second = runner.start({"/bin/launchctl", "bootout", "gui/501"});
    ASSERT_TRUE(first && second);
    auto still = (*first)->wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
    EXPECT_EQ((*second)->kill().value().to_string(), "signal: 9 (SIGKILL)");
    // Killing the second child leaves the first one held; only the release lets its scripted exit
    // through.
    EXPECT_EQ(runner.killed(), 1u);
    runner.release_children();
    auto exit = (*first)->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(exit && *exit);
    EXPECT_EQ((*exit)->to_string(), "exit status: 4");
    EXPECT_EQ(runner.calls().size(), 2u);
}

// The name has 17 characters, so the OS thread gets "ov-capture-enco" while this_thread_name keeps
// all of it. The join also makes reading seen from this thread well ordered.
TEST(Thread, NamesAreKept) {
    std::string seen;
    auto t = ov::spawn_thread("ov-capture-encode", [&] { seen = ov::this_thread_name(); });
    t.join();
    EXPECT_EQ(seen, "ov-capture-encode");
}

}  // namespace

namespace {

// Every program sets up its logging through init: a filter that does not
// parse must leave the program running at info and say what it ignored.
TEST(LogFilter, AnInvalidFilterLogsAtInfoAndNamesTheIgnoredItemOnce) {
    struct Case {
        const char* filter;
        std::optional<std::string> ignored;  // none: the filter applies as given
        ov::log::Level daemon_level;         // what "orvendal_host_daemon::imp" gets
    };
    // The third and fourth rows hold valid items beside a bad one. The daemon's own trace or debug
    // rule is dropped with the rest, so info is expected. The last row is a bare module name,
    // which means trace.
    const Case cases[] = {
        {"orvendal_host_daemon=loud", "orvendal_host_daemon=loud", ov::log::Level::info},
        {"=debug", "=debug", ov::log::Level::info},
        {"warn, =, orvendal_host_daemon=trace", "=", ov::log::Level::info},
        {"error,orvendal_host_daemon=debug,x=what", "x=what", ov::log::Level::info},
        {"warn,orvendal_host_daemon=debug", std::nullopt, ov::log::Level::debug},
        {"error", std::nullopt, ov::log::Level::error},
        {"orvendal_host_daemon", std::nullopt, ov::log::Level::trace},
    };
    // Created once before the loop, so each init has to update a target that already exists.
    static const ov::log::Target daemon{"orvendal_host_daemon::imp"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto choice = ov::log::choose_filter(c.filter);
        EXPECT_EQ(choice.ignored_item, c.ignored);
        EXPECT_EQ(choice.filter, c.ignored ? "info" : c.filter);

        ov::log::Capture capture;
        // The second init has the same text and must add no second warning. Each row differs from
        // the one before, so every bad row still reports once.
        for (int twice = 0; twice < 2; ++twice)
            ASSERT_TRUE(ov::log::init({.filter = c.filter, .file_path = {}, .color = false}));
        EXPECT_EQ(ov::log::level_for("orvendal_host_daemon::imp"), c.daemon_level);
        EXPECT_TRUE(daemon.enabled(c.daemon_level));
        const auto warnings = capture.count("invalid log filter; logging at info");
        EXPECT_EQ(warnings, c.ignored ? 1u : 0u);
        for (const auto& line : capture.lines()) {
            if (line.message != "invalid log filter; logging at info") continue;
            EXPECT_EQ(line.level, ov::log::Level::warn);
            // append_field quotes values holding a space or an equals sign, so the first row is
            // expected as ignored="orvendal_host_daemon=loud".
            EXPECT_NE(line.fields.find(" ignored=" + (c.ignored->find_first_of(" =") == std::string::npos
                                                          ? *c.ignored
                                                          : "\"" + *c.ignored + "\"")),
                      std::string::npos)
                << line.fields;
        }
    }
    // Without a filter of its own, the program's OV_LOG is read by the same rule.
    ::setenv("OV_LOG", "orvendal_host_daemon=loud", 1);
    ov::log::Capture capture;
    ASSERT_TRUE(ov::log::init({.filter = {}, .file_path = {}, .color = false}));
    ::unsetenv("OV_LOG");
    EXPECT_EQ(ov::log::level_for("orvendal_host_daemon::imp"), ov::log::Level::info);
    // This is the first row's text again, yet it is reported: the valid filters at the end of the
    // table cleared the remembered one.
    EXPECT_EQ(capture.count("invalid log filter; logging at info"), 1u);
    ASSERT_TRUE(ov::log::init({.filter = "info", .file_path = {}, .color = false}));
}

TEST(LogCapture, RecordsLinesThatPassTheFilter) {
    ASSERT_TRUE(ov::log::set_filter("info"));
    static const ov::log::Target target{"orvendal_test::capture"};
    ov::log::Capture capture;
    target.debug("hidden", "x", 1);
    target.warn("shown", "error", ov::Error("boom"), "n", 3);
    // At info the debug call is stopped by the target's level before emit, so the capture holds
    // the warning alone. Its fields are already rendered, with the Error value written as its
    // text.
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "orvendal_test::capture");
    EXPECT_EQ(lines[0].message, "shown");
    EXPECT_EQ(lines[0].fields, " error=boom n=3");
    EXPECT_EQ(capture.count("hidden"), 0u);
}

}  // namespace

#include "ov/base/debug_text.h"

namespace {

TEST(DebugText, QuotesAndEscapes) {
    EXPECT_EQ(ov::debug_quoted("plain"), "\"plain\"");
    EXPECT_EQ(ov::debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
    // The length is given because the text starts with a zero byte, which would end a plain C
    // string at once. 0x7f is escaped although it lies above the 0x20 limit.
    EXPECT_EQ(ov::debug_quoted(std::string_view("\0\x1b\x7f", 3)), R"("\0\u{1b}\u{7f}")");
    // Both UTF-8 bytes of this letter are above 0x7f and must come through unescaped.
    EXPECT_EQ(ov::debug_quoted("é"), "\"é\"");
}

}  // namespace
