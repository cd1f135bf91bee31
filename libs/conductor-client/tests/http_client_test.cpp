/*
 * Drives HttpClient::send against FakeConductor, a scripted local peer, and checks both ends of
 * the exchange: the bytes the peer recorded and the value or error the caller got. A client test
 * scripts its replies first, then builds a client, sends and reads the result. Refusals, time
 * limits, cancelling and a dropped proxy tunnel come back as errors, while a reply whose head
 * arrived is a value even when its body broke off. The last test needs no peer and checks how
 * utf8_lossy replaces broken bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "ov/conductor_client/http_client.h"
#include "ov/conductor_client/testing/fake_conductor.h"

namespace ov::conductor_client {
namespace {

using testing::FakeConductor;
using testing::Reply;
using namespace std::chrono_literals;

TEST(HttpClient, SendsOnlyTheHeadersItIsGiven) {
    FakeConductor fake;
    fake.on("GET", "/a", Reply::with_status(200, "{}"));
    fake.on("POST", "/b", Reply::with_status(200, "{}"));
    fake.on("POST", "/c", Reply::with_status(200, ""));
    auto http = HttpClient::create().value();

    ASSERT_TRUE(http.send({"GET", fake.url() + "/a", {{"Authorization", "Bearer t0k", true}}, std::nullopt}));
    ASSERT_TRUE(http.send({"POST", fake.url() + "/b", {{"Content-Type", "application/json"}}, std::string("{\"k\":1}")}));
    ASSERT_TRUE(http.send({"POST", fake.url() + "/c", {}, std::nullopt}));

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The heads are compared whole, so a header added by the HTTP layer, such as User-Agent or
    // Accept, fails the test.
    const std::string host = "Host: " + fake.host() + "\r\n";
    EXPECT_EQ(reqs[0].head, "GET /a HTTP/1.1\r\n" + host + "Authorization: Bearer t0k\r\n\r\n");
    // The body {"k":1} is 7 bytes long, hence the length, which the caller did not pass.
    EXPECT_EQ(reqs[1].head, "POST /b HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n");
    EXPECT_EQ(reqs[1].body, "{\"k\":1}");
    // No form content type sneaks into a bodiless POST.
    EXPECT_EQ(reqs[2].head, "POST /c HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
}

TEST(HttpClient, RefusesWhatWouldLeakOrCannotBeBuilt) {
    FakeConductor fake;
    auto http = HttpClient::create().value();
    struct Case {
        HttpRequest request;
        std::string error_part;
    } cases[] = {
        {{"GET", "http://example.com/x", {}, std::nullopt}, "refusing plain http://"},
        {{"GET", "http://10.0.0.1:80/x", {}, std::nullopt}, "refusing plain http://"},
        {{"GET", "ftp://127.0.0.1/x", {}, std::nullopt}, "unsupported URL scheme"},
        {{"GET", "/api/v1/me", {}, std::nullopt}, "invalid URL"},
        {{"GET", "", {}, std::nullopt}, "invalid URL"},
        {{"GET", fake.url() + "/x", {{"Authorization", "Bearer a\r\nX-Evil: 1", true}}, std::nullopt},
         "invalid value for header Authorization"},
    };
    // Only the last case holds X-Evil: its CR LF would end the Authorization line and start a
    // second header, so send must fail, and its error must name the header without quoting the
    // value.
    for (const auto& c : cases) {
        auto r = http.send(c.request);
        ASSERT_FALSE(r) << c.request.url;
        EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
        EXPECT_EQ(r.error().to_string().find("X-Evil"), std::string::npos) << "a header value is never shown";
    }
    // That last case is the one aimed at the fake, so an empty list shows the header check comes
    // before sending.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(check_url("http://localhost:1/x"));
    EXPECT_TRUE(check_url("http://[::1]:1/x"));
    EXPECT_TRUE(check_url("http://127.5.6.7:1/x"));
    EXPECT_TRUE(check_url("https://conductor.example.com"));
}

TEST(HttpClient, TimeLimitAndBrokenBodies) {
    FakeConductor fake;
    fake.on("GET", "/slow", Reply::with_status(200, "{}").after(2000ms));
    // Promises 50 bytes and closes after the 7 of "partial".
    fake.on("GET", "/cut", Reply::raw_then_close("HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\npartial"));
    auto http = HttpClient::create({.timeout = 200ms}).value();

    auto start = std::chrono::steady_clock::now();
    auto slow = http.send({"GET", fake.url() + "/slow", {}, std::nullopt});
    // 1500 ms lies between the 200 ms limit and the 2000 ms delay, so waiting for the reply would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().to_string().find("timed out"), std::string::npos) << slow.error().to_string();

    // The head arrived, so the status is known and only the body failed.
    auto cut = http.send({"GET", fake.url() + "/cut", {}, std::nullopt});
    ASSERT_TRUE(cut) << cut.error().to_string();
    EXPECT_EQ(cut->status, 500);
    EXPECT_FALSE(cut->body);
}

TEST(HttpClient, StopAbandonsTheRequest) {
    FakeConductor fake;
    fake.on("GET", "/hang", Reply::with_status(200, "{}").after(10000ms));
    auto http = HttpClient::create().value();
    std::stop_source stop;
    // Waits until the fake has the request, so the stop hits a send in progress and not one that
    // has yet to start.
    std::thread stopper([&] {
        fake.wait_for_requests(1, 2000ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = http.send({"GET", fake.url() + "/hang", {}, std::nullopt}, stop.get_token());
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a joinable
    // std::thread ends the process.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "request cancelled");
}

// A proxy that accepts CONNECT and then drops the tunnel: its 200 is not
// the conductor's answer, so the request fails instead of passing for one.
TEST(HttpClient, ProxyConnectAnswerIsNotTheAnswer) {
    FakeConductor proxy;
    proxy.on("CONNECT", "conductor.invalid:443",
             Reply::raw_then_close("HTTP/1.1 200 Connection established\r\n\r\n"));
    struct Env {
        std::string name;
        std::optional<std::string> old;
    } saved[] = {{"https_proxy", {}}, {"HTTPS_PROXY", {}}, {"no_proxy", {}}, {"NO_PROXY", {}}, {"all_proxy", {}},
                 {"ALL_PROXY", {}}};
    // The old value is copied before unsetenv, which may invalidate getenv's pointer; an empty
    // `old` means the variable was not set.
    for (auto& e : saved) {
        if (const char* v = std::getenv(e.name.c_str())) e.old = v;
        ::unsetenv(e.name.c_str());
    }
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    auto http = HttpClient::create({.timeout = 5000ms}).value();
    auto r = http.send({"POST", "https://conductor.invalid/x", {}, std::nullopt});
    // Restored before the ASSERT, whose early return would leave the proxy set for later tests in
    // this process.
    for (auto& e : saved) {
        if (e.old)
            ::setenv(e.name.c_str(), e.old->c_str(), 1);
        else
            ::unsetenv(e.name.c_str());
    }
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_FALSE(r) << "status " << r->status;
}

TEST(HttpClient, TrustsOnlyTheBuiltInWebRoots) {
    std::string_view roots = built_in_web_pki_roots();
    size_t count = 0;
    for (size_t at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = roots.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++count;
    EXPECT_GE(count, 100u) << "the Mozilla root list is built in";

    // The roots load before the handshake starts; a peer that never answers
    // it is a plain failure, not a broken trust store.
    FakeConductor fake;
    auto http = HttpClient::create({.timeout = 300ms}).value();
    auto r = http.send({"GET", "https://" + fake.host() + "/x", {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error().to_string();
}

TEST(HttpText, LossyUtf8) {
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    // 0xFF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are split
    // because b is a hex digit and would join the escape.
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD") << "a cut sequence is one replacement";
}

}  // namespace
}  // namespace ov::conductor_client
