/*
 * Runs the in-process runner against a loopback test relay and checks both what the relay received
 * and what the runner reported. Each test starts a relay, sets how it will behave, builds the
 * runner's parameters from its address and fingerprint, and starts the runner with a callback that
 * collects reports under a mutex. The test body waits on a condition variable until enough reports
 * have come in, then aborts and joins the task before it compares them with the relay's own
 * record. One test hosts a real display and joins a viewer; the other two need only registration
 * and retries, so they run on bare services.
 */
#include <gtest/gtest.h>
#include <condition_variable>
#include <mutex>

#include "display_services.h"
#include "ov/base/log.h"
#include "ov/host_lib/host_core_runner.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"

namespace ov::host_lib {
namespace {

using namespace std::chrono_literals;

// The runner over the real session host on a private display, against the
// test relay: it registers under the code asked for and a viewer pairs and
// sees the screen.
TEST(HostCoreRunnerRelayTest, HostsARealSessionThatAViewerPairsWith) {
    ov::testing::XvfbServer xvfb{ov::testing::XvfbServer::Options{640, 480, 24}};
    ov::testing::TestRelay::Options relay_options;
    relay_options.viewer_info = std::nullopt;
    auto relay = ov::testing::TestRelay::start(relay_options);
    ASSERT_TRUE(relay) << relay.error().to_string();
    // Declared ahead of the runner and its task, so the pool and the services outlive both.
    host_lib::testing::DisplayServices real(xvfb.display());
    auto& services = real.services;

    // Guards reports, which the runner's callback fills while the test body waits and reads.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RunnerReport> reports;
    auto runner = make_host_core_runner({host_core_session(services)});
    InProcessParams params;
    params.relay_addr = (*relay)->address();
    params.relay_fingerprint = (*relay)->fingerprint();
    // The same code that the relay displays, and the viewer types, as 123-456-789.
    params.desired_code = proto::SessionCode::parse("123456789");
    params.password = "abcd2345";
    params.allow_audio = false;
    auto task = runner(params, [&](const RunnerReport& r) {
        std::lock_guard lock(mu);
        reports.push_back(r);
        cv.notify_all();
    });

    auto reg = (*relay)->wait_for_registration(15s);
    ASSERT_TRUE(reg) << reg.error().to_string();
    EXPECT_EQ(reg->password, "abcd2345");
    ASSERT_TRUE(reg->assigned_code);
    EXPECT_EQ(reg->assigned_code->display(), "123-456-789");
    ov::testing::TestViewer viewer;
    // With direct off, the viewer's path goes through the relay, so a frame that arrives has
    // crossed it.
    auto joined = viewer.join({.relay_addr = (*relay)->address(), .fingerprint_hex = (*relay)->fingerprint_hex(),
                               .code = "123-456-789", .password = "abcd2345", .direct = false},
                              10s);
    ASSERT_TRUE(joined) << joined.error().to_string();
    auto frame = viewer.wait_for_frame([](const ov::testing::Picture&) { return true; }, 20s);
    EXPECT_TRUE(frame) << frame.error().to_string();
    {
        // The lock lives in its own block: the callback takes mu as well, so holding it into the
        // join below could leave the runner stuck in a report and the join waiting for it.
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] {
            for (const auto& r : reports)
                if (r.kind == RunnerReport::Kind::ViewerConnected) return true;
            return false;
        }));
        // Reports are appended in order, so the first two slots show that connecting came before
        // registering, whatever followed.
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports[0].kind, RunnerReport::Kind::Connecting);
        EXPECT_EQ(reports[1].kind, RunnerReport::Kind::Registered);
        EXPECT_EQ(reports[1].code, proto::SessionCode::parse("123456789"));
    }
    task.abort();
    task.join();
    viewer.close();
    // Comes after the task has ended, since joining the pool blocks until its outstanding work is
    // done.
    real.pool.join();
}

// A relay that turns the host away at once, with words or without: the
// runner's error event says why in the page's terms, its log line has the
// cause, and the next attempt waits for the back-off.
TEST(HostCoreRunnerRelayTest, ARefusedSessionIsReportedWithItsCause) {
    using HangUp = ov::testing::TestRelay::HangUp;
    struct Case {
        const char* name;
        // Rows with this set fail on the certificate, so they need neither a refusal nor a hang-up
        // from the relay.
        bool wrong_pin;
        std::optional<std::string> refusal;
        std::optional<HangUp> hang_up;
        // The report's message must equal this exactly, while the next field need only occur
        // somewhere within the log line's fields.
        const char* message;
        const char* logged;
    } cases[] = {
        {"stale pin", true, std::nullopt, std::nullopt, "relay-certificate-mismatch", "relay cert fingerprint mismatch"},
        {"registration refused", false, "ticket expired", std::nullopt, "relay-refused:ticket expired",
         "relay error: ticket expired"},
        {"stream reset", false, std::nullopt, HangUp::reset_stream, "relay-closed",
         "recv HostRegistered: read length prefix: stream reset by peer"},
        {"stream finished", false, std::nullopt, HangUp::finish_stream, "relay-closed",
         "recv HostRegistered: read length prefix: stream finished early"},
        {"connection closed", false, std::nullopt, HangUp::close_connection, "relay-closed",
         "connection closed by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = ov::testing::TestRelay::start();
        // Both are set before the runner starts, so that the first attempt already meets them; a
        // row's nullopt asks for neither.
        ASSERT_TRUE(relay) << relay.error().to_string();
        (*relay)->answer_register_with_error(c.refusal);
        (*relay)->hang_up_on_register(c.hang_up);
        auto services = std::make_shared<host_core::HostCoreServices>();
        services->getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        std::mutex mu;
        std::condition_variable cv;
        std::vector<RunnerReport> errors;
        // Installed before the runner starts so that the first failure's line is caught, and made
        // anew for each row so that no row matches another's lines.
        ov::log::Capture capture;
        auto runner = make_host_core_runner({host_core_session(services), 300ms, 1200ms});
        InProcessParams params;
        params.relay_addr = (*relay)->address();
        params.relay_fingerprint = (*relay)->fingerprint();
        // Flipping all the bits of one byte guarantees a different fingerprint whatever the
        // certificate: 0x00 becomes 0xff, 0x3c becomes 0xc3.
        if (c.wrong_pin) (*params.relay_fingerprint)[0] ^= 0xff;
        params.allow_audio = false;
        auto task = runner(params, [&](const RunnerReport& r) {
            // Other kinds are dropped, so the vector's size counts failures.
            if (r.kind != RunnerReport::Kind::Error) return;
            std::lock_guard lock(mu);
            errors.push_back(r);
            cv.notify_all();
        });
        {
            std::unique_lock lock(mu);
            // A second error means that a second attempt was made, which the gap measured below
            // needs.
            ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return errors.size() >= 2; }));
        }
        task.abort();
        task.join();
        std::lock_guard lock(mu);
        EXPECT_EQ(errors[0].message, c.message);
        const auto attempts = (*relay)->connection_attempts();
        ASSERT_GE(attempts.size(), 2u);
        // Only a lower bound: connecting and failing take time too, so the gap may well be longer
        // than the 300 ms given to the runner.
        EXPECT_GE(attempts[1] - attempts[0], 300ms) << "the second attempt waits for the back-off";
        bool logged = false;
        for (const auto& line : capture.lines())
            logged = logged || (line.message == "in-process session failed; retrying" &&
                                line.fields.find(c.logged) != std::string::npos);
        EXPECT_TRUE(logged) << "the cause is in the log";
    }
}

// A relay that takes each attempt in and then turns it away: every retry
// asks for the code the relay gave the attempt before it, so the ID on the
// page stays what the user may already have read out. When the relay gives
// another code than the one asked for, that is the one reported (and shown),
// and the next retry asks for it.
TEST(HostCoreRunnerRelayTest, ARetryAsksForTheCodeTheRelayGaveLast) {
    struct Case {
        const char* name;
        std::optional<proto::SessionCode> asked_first;  // taken at the relay
    } cases[] = {
        {"a fresh machine, which asks for no code", std::nullopt},
        {"a code that the relay holds for another host", proto::SessionCode::parse("123456789")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = ov::testing::TestRelay::start();
        ASSERT_TRUE(relay) << relay.error().to_string();
        // Reserved before the runner starts, so the first registration finds its code taken and
        // must be given another.
        if (c.asked_first) (*relay)->reserve_code(*c.asked_first);
        (*relay)->refuse_after_registering("host evicted");
        auto services = std::make_shared<host_core::HostCoreServices>();
        services->getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::optional<proto::SessionCode>> reported;
        auto runner = make_host_core_runner({host_core_session(services), 300ms, 1200ms});
        InProcessParams params;
        params.relay_addr = (*relay)->address();
        params.relay_fingerprint = (*relay)->fingerprint();
        params.desired_code = c.asked_first;
        params.allow_audio = false;
        auto task = runner(params, [&](const RunnerReport& r) {
            // A report is kept only once the relay has given a code, so entry i belongs to the
            // i-th registration.
            if (r.kind != RunnerReport::Kind::Registered) return;
            std::lock_guard lock(mu);
            reported.push_back(r.code);
            cv.notify_all();
        });
        {
            std::unique_lock lock(mu);
            // Three registrations give two retries, so the second retry must follow the first
            // one's code and not merely the initial one.
            ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return reported.size() >= 3; }));
        }
        task.abort();
        task.join();
        std::vector<ov::testing::HostRegistration> regs;
        // Takes the registrations one by one, oldest first. The runner may have fitted in a fourth
        // before the abort; it is left unread.
        for (int i = 0; i < 3; ++i) {
            auto reg = (*relay)->wait_for_registration(5s);
            ASSERT_TRUE(reg) << reg.error().to_string();
            ASSERT_TRUE(reg->assigned_code);
            regs.push_back(*reg);
        }
        // The first attempt has nothing to carry over, so it asks for exactly what the parameters
        // held, which is no code at all in the first row.
        EXPECT_EQ(regs[0].desired_code, c.asked_first);
        if (c.asked_first) {
            EXPECT_EQ(regs[0].requested_was, c.asked_first) << "the relay gave another code";
        }
        // Starts at 1 because each entry is compared with the one before: regs[1] must ask for
        // what regs[0] was assigned, and is printed as attempt 2.
        for (std::size_t i = 1; i < regs.size(); ++i)
            EXPECT_EQ(regs[i].desired_code, regs[i - 1].assigned_code) << "attempt " << i + 1;
        std::lock_guard lock(mu);
        // Bounded by regs, as reported can hold more than three entries.
        for (std::size_t i = 0; i < regs.size(); ++i)
            EXPECT_EQ(reported[i], regs[i].assigned_code) << "the page is told the code the relay gave";
    }
}

}  // namespace
}  // namespace ov::host_lib
