// A session of the application that a viewer is paired with, ended by the
// page, by a newer start or by a change of the machine's identity, and the
// next session under the same code: the relay must have let the code go by
// the time the next registration asks for it, or it hands out another one
// and the code the page keeps showing reaches no one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "display_services.h"
#include "ov/host_lib/commands.h"
#include "ov/host_lib/host_core_runner.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"
#include "session_fixture.h"

namespace ov::host_lib {
namespace {

using conductor_client::testing::Reply;
using testing::SessionHost;
using namespace std::chrono_literals;

constexpr const char* kCode = "123-456-789";

std::string exchange_keeping_the_public_id() {
    return R"({"device":{"id":")" + std::string(testing::kDeviceId) +
           R"(","display_name":"Front desk","public_id":"123-456-789","public_id_raw":"123456789"},)"
           R"("deployment":{"id":")" +
           testing::kDeploymentId + R"(","name":"Reception"},"organization":{"id":")" + testing::kOrgId +
           R"(","name":"Acme"},"credential":"bound-cred"})";
}

struct Restart {
    const char* name;
    bool ticket;  // else anonymous, asking for kCode
    // Ends the paired session the way the application does and starts the
    // next under the same code, as the page would.
    std::function<void(SessionHost&)> end_and_start;
};

TEST(InProcessRestartTest, TheNextSessionGetsTheCodeTheEndedOneHeld) {
    ov::testing::XvfbServer xvfb{ov::testing::XvfbServer::Options{640, 480, 24}};
    // Where the relay tells the host its viewer is: a socket that never
    // answers, so that each session is still dialling it for a direct path
    // as it ends.
    const int unanswering = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unanswering, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t bound_size = sizeof bound;
    ASSERT_EQ(::bind(unanswering, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(::getsockname(unanswering, reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } close_at_end{unanswering};
    ov::testing::TestRelay::Options relay_options;
    relay_options.viewer_info = std::nullopt;  // the in-app host takes none
    relay_options.viewer_addr_for_host = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    auto relay = ov::testing::TestRelay::start(relay_options);
    ASSERT_TRUE(relay) << relay.error().to_string();
    host_lib::testing::DisplayServices real(xvfb.display());
    auto& services = real.services;

    const Restart restarts[] = {
        {"ended by the page, then started", false,
         [](SessionHost& h) {
             ASSERT_TRUE(end_session(h.shell, h.host));
             ASSERT_TRUE(h.anonymous("pw-2", kCode));
         }},
        {"replaced by a newer start", false, [](SessionHost& h) { ASSERT_TRUE(h.anonymous("pw-2", kCode)); }},
        {"ended by a binding that keeps the public ID", true,
         [](SessionHost& h) {
             h.t.conductor.set("POST", "/api/v1/install/exchange",
                               Reply::with_status(200, exchange_keeping_the_public_id()));
             ProvisionReq req;
             req.install_token = "tok";
             ASSERT_TRUE(provision_device(h.t.app, *h.host.data, req));
             ASSERT_FALSE(h.has_in_process()) << "the session of the registration goes on";
             ASSERT_TRUE(h.ticket("pw-2"));
         }},
    };
    // Through the relay only: the direct path the host dials never answers.
    auto join = [&](ov::testing::TestViewer& viewer, const char* password) {
        return viewer.join({.relay_addr = (*relay)->address(),
                            .fingerprint_hex = (*relay)->fingerprint_hex(),
                            .code = kCode,
                            .password = password,
                            .direct = false},
                           20s);
    };
    for (const auto& restart : restarts) {
        SCOPED_TRACE(restart.name);
        SessionHost h;
        h.host.in_process_runner = make_host_core_runner({host_core_session(services)});
        const std::string relay_answer =
            R"({"relay_addr":")" + (*relay)->address() +
            R"(","ticket":"tk","expires_at":"2030-01-01T00:00:00Z",)"
            R"("relay":{"display_name":"Loopback","region":"local","tls_fingerprint":")" +
            (*relay)->fingerprint_hex() + R"("}})";
        h.t.conductor.set("GET", "/api/v1/relays/pick", Reply::with_status(200, relay_answer));
        if (restart.ticket) {
            h.enrol("");
            h.t.conductor.set("POST", "/api/v1/devices/self/relay-connect",
                              Reply::with_status(200, relay_answer));
        }
        // However the row ends, its runners have ended before it goes.
        struct ShutDown {
            Host& host;
            ~ShutDown() { shut_down(host); }
        } shut_down_at_end{h.host};

        ASSERT_TRUE(restart.ticket ? h.ticket("pw-1") : h.anonymous("pw-1", kCode));
        auto first = (*relay)->wait_for_registration(20s);
        ASSERT_TRUE(first) << first.error().to_string();
        ASSERT_EQ(first->assigned_code, proto::SessionCode::parse(kCode));
        ov::testing::TestViewer viewer;
        auto joined = join(viewer, "pw-1");
        ASSERT_TRUE(joined) << joined.error().to_string();
        auto frame = viewer.wait_for_frame([](const ov::testing::Picture&) { return true; }, 30s);
        ASSERT_TRUE(frame) << frame.error().to_string();

        restart.end_and_start(h);

        auto next = (*relay)->wait_for_registration(20s);
        ASSERT_TRUE(next) << next.error().to_string();
        EXPECT_EQ(next->desired_code, proto::SessionCode::parse(kCode));
        EXPECT_EQ(next->assigned_code, proto::SessionCode::parse(kCode)) << "the relay still held the code";
        EXPECT_FALSE(next->requested_was);
        EXPECT_TRUE(h.ended_runners_returned(5s))
            << "the ended session's runner lingers, its direct dial open";
        EXPECT_TRUE(viewer.wait_for([](const ov::testing::ViewerStats& s) { return s.primary_ended; }, 20s,
                                    "the ended session's viewer sees the end"));
        viewer.close();
        ov::testing::TestViewer next_viewer;
        auto next_joined = join(next_viewer, "pw-2");
        EXPECT_TRUE(next_joined) << next_joined.error().to_string();
        next_viewer.close();
        // The quit waits for the runners, and so for anything an ended
        // session left open, such as its dial.
        const auto quit = std::chrono::steady_clock::now();
        shut_down(h.host);
        EXPECT_LT(std::chrono::steady_clock::now() - quit, 5s) << "an ended session's endpoint stayed open";
    }
    real.pool.join();
}

}  // namespace
}  // namespace ov::host_lib
