/*
 * Drives the real client against a FakeConductor and checks both directions of the traffic. One
 * test compares the bytes of all requests sent; the others script replies and check the record or
 * the error text that comes out. They cover base URL trimming, refusals, malformed and cut-off
 * bodies, the time limit and operations whose answer has no content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/conductor_client/client.h"
#include "ov/conductor_client/testing/fake_conductor.h"

namespace ov::conductor_client {
namespace {

using testing::FakeConductor;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The smallest accepted user: is_admin and default_org_id are left out. The text is 83 characters
// long, which the trailing-characters case further down relies on.
constexpr const char* kUser =
    R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","email":"a@b.c","email_verified":true})";

// The long default limit keeps slow machines from failing ordinary tests; the time limit test
// passes 300ms instead.
Client client_for(const FakeConductor& fake, std::chrono::milliseconds timeout = 15000ms) {
    return Client::create(fake.url(), {.timeout = timeout}).value();
}

TEST(Client, BaseUrlLosesOnlyTrailingSlashes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"https://c.example///", "https://c.example"},
        {"///", ""},
        {"", ""},
        {"https://c.example/ ", "https://c.example/ "},
        {"https://c.example/base/", "https://c.example/base"},
    };
    for (const auto& c : cases) EXPECT_EQ(Client::create(c.in).value().base_url(), c.out) << c.in;

    // An unusable base URL is accepted at creation and shows up only with the first call, as a
    // transport error.
    auto empty = Client::create("///").value();
    auto r = empty.me("t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::transport);
    EXPECT_THAT(r.error().to_string(), StartsWith("transport: "));
}

TEST(Client, EveryOperationSendsItsExactRequest) {
    FakeConductor fake;
    // Given in uppercase on purpose of the check: the routes below use lowercase, so the client
    // must print the id in lowercase or it would get the 599 reply.
    const auto org = Uuid::parse("0A0B0C0D-0000-4000-8000-00000000000F").value();
    // Leaves out the members that may be absent, such as platform and group_ids, and sends
    // last_seen_at as null, so the list and register calls also check that such a device reads.
    const std::string device =
        R"({"id":"11111111-1111-4111-8111-111111111111","organization_id":"0a0b0c0d-0000-4000-8000-00000000000f",)"
        R"("public_id":"123-456-789","public_id_raw":"123456789","display_name":"Mac","status":"active",)"
        R"("is_online":true,"last_seen_at":null,"created_at":"2024-01-02T03:04:05Z"})";
    fake.on("POST", "/base/auth/login",
            Reply::with_status(200, std::string(R"({"token":"T","user":)") + kUser + R"(,"expires_at":"2030-01-01T00:00:00Z"})"));
    // Answers 201 where login answers 200; both have to count as success.
    fake.on("POST", "/base/auth/signup", Reply::with_status(201, kUser));
    fake.on("POST", "/base/auth/logout", Reply::with_status(204, ""));
    fake.on("GET", "/base/api/v1/me", Reply::with_status(200, kUser));
    fake.on("POST", "/base/api/v1/orgs/0a0b0c0d-0000-4000-8000-00000000000f/devices",
            Reply::with_status(200, R"({"device":)" + device + R"(,"credential":"C"})"));
    fake.on("GET", "/base/api/v1/orgs/0a0b0c0d-0000-4000-8000-00000000000f/devices",
            Reply::with_status(200, "[" + device + "]"));
    // One reply is enough for both heartbeats, since the last reply of a route stays. The
    // relay-connect route below is used twice in the same way.
    fake.on("POST", "/base/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
    fake.on("GET", "/base/api/v1/relays/pick",
            Reply::with_status(200, R"({"relay_addr":"r:1","relay":{"display_name":"R","region":"eu"}})"));
    fake.on("POST", "/base/api/v1/devices/self/relay-connect",
            Reply::with_status(200, R"({"relay_addr":"r:1","ticket":"k","expires_at":"2030-01-01T00:00:00Z"})"));
    // The body is not JSON, yet the call must succeed: stopping the sharing does not read the
    // answer.
    fake.on("POST", "/base/api/v1/devices/self/stop-sharing", Reply::with_status(200, "ignored"));

    // The trailing slash is removed, so the paths begin with /base/auth and not /base//auth. The
    // routes would not match otherwise.
    auto client = Client::create(fake.url() + "/base/").value();
    // The address has a leading space and a capital letter, and must arrive unchanged. The quote
    // in the password checks JSON escaping.
    ASSERT_TRUE(client.login({" A@B.c", "p\"w"}));
    ASSERT_TRUE(client.signup({"A@B.c", "pw"}));
    ASSERT_TRUE(client.logout("user-token"));
    ASSERT_TRUE(client.me("user-token"));
    ASSERT_TRUE(client.register_device("user-token", org, {"fp", "My Mac", "macos"}));
    ASSERT_TRUE(client.list_devices("user-token", org));
    // The first beat sets only the version, so its body must hold that one key and no nulls.
    DeviceHeartbeatReq beat;
    beat.host_version = "0.6.2";
    ASSERT_TRUE(client.device_heartbeat("dev-cred", beat));
    // The members are set in another order than they are sent: the body follows the field table,
    // starting with applied_policy_hash.
    beat.updater_status = RawJson{R"({"s":1})"};
    beat.display_name = "D";
    beat.applied_policy_hash = "h";
    beat.encoder_diag = RawJson{"[1]"};
    ASSERT_TRUE(client.device_heartbeat("dev-cred", beat));
    // The one call here besides login and signup that has no token, so no Authorization header may
    // appear.
    ASSERT_TRUE(client.pick_public_relay());
    // No hint must be sent as an explicit null; the next call sends "eu" for comparison.
    ASSERT_TRUE(client.device_relay_connect("dev-cred", std::nullopt));
    ASSERT_TRUE(client.device_relay_connect("dev-cred", "eu"));
    ASSERT_TRUE(client.device_stop_sharing("dev-cred"));

    // The port differs from run to run, so the expected Host line is taken from the server.
    const std::string host = "Host: " + fake.host() + "\r\n";
    // Builds the full head of a request with a JSON body. Header order counts, as whole heads are
    // compared: Host, Content-Type, Authorization if any, Content-Length. The length is computed
    // from the body, 24 for {"host_version":"0.6.2"}.
    auto json_head = [&](const std::string& line, const std::string& body, const char* auth) {
        return line + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
               (auth ? std::string("Authorization: Bearer ") + auth + "\r\n" : "") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };
    // The head of a request without a body. A POST must still say Content-Length: 0, and here it
    // comes before Authorization, unlike in json_head; a GET has no length at all.
    auto bare_head = [&](const std::string& line, const char* auth, bool empty_post) {
        return line + " HTTP/1.1\r\n" + host + (empty_post ? "Content-Length: 0\r\n" : "") +
               (auth ? std::string("Authorization: Bearer ") + auth + "\r\n" : "") + "\r\n";
    };
    // The entries follow the order of the calls above, twelve in all. A new call needs its entry
    // at the same place.
    struct Expected {
        std::string head, body;
    } expected[] = {
        {json_head("POST /base/auth/login", R"({"email":" A@B.c","password":"p\"w"})", nullptr),
         R"({"email":" A@B.c","password":"p\"w"})"},
        {json_head("POST /base/auth/signup", R"({"email":"A@B.c","password":"pw"})", nullptr),
         R"({"email":"A@B.c","password":"pw"})"},
        {bare_head("POST /base/auth/logout", "user-token", true), ""},
        {bare_head("GET /base/api/v1/me", "user-token", false), ""},
        {json_head("POST /base/api/v1/orgs/0a0b0c0d-0000-4000-8000-00000000000f/devices",
                   R"({"fingerprint":"fp","display_name":"My Mac","platform":"macos"})", "user-token"),
         R"({"fingerprint":"fp","display_name":"My Mac","platform":"macos"})"},
        {bare_head("GET /base/api/v1/orgs/0a0b0c0d-0000-4000-8000-00000000000f/devices", "user-token", false), ""},
        {json_head("POST /base/api/v1/devices/self/heartbeat", R"({"host_version":"0.6.2"})", "dev-cred"),
         R"({"host_version":"0.6.2"})"},
        {json_head("POST /base/api/v1/devices/self/heartbeat",
                   R"({"applied_policy_hash":"h","display_name":"D","encoder_diag":[1],"host_version":"0.6.2","updater_status":{"s":1}})",
                   "dev-cred"),
         R"({"applied_policy_hash":"h","display_name":"D","encoder_diag":[1],"host_version":"0.6.2","updater_status":{"s":1}})"},
        {bare_head("GET /base/api/v1/relays/pick", nullptr, false), ""},
        {json_head("POST /base/api/v1/devices/self/relay-connect", R"({"region_hint":null})", "dev-cred"),
         R"({"region_hint":null})"},
        {json_head("POST /base/api/v1/devices/self/relay-connect", R"({"region_hint":"eu"})", "dev-cred"),
         R"({"region_hint":"eu"})"},
        {bare_head("POST /base/api/v1/devices/self/stop-sharing", "dev-cred", true), ""},
    };
    // No waiting is needed: the server records a request before answering it, and all the calls
    // have returned.
    auto reqs = fake.requests();
    // Stops the test if the counts differ, so the loop cannot index past the expected entries.
    ASSERT_EQ(reqs.size(), std::size(expected));
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].head, expected[i].head) << i;
        EXPECT_EQ(reqs[i].body, expected[i].body) << i;
    }
}

// A success must be one JSON value: a final newline is fine, but " x" after the 83 characters of
// kUser fails at column 85. For a refusal the message is the error member if the body reads as an
// ErrEnvelope, and otherwise the whole body, as with {"error":5} or a repeated key. A 300 counts
// as a refusal and a 299 as success. The byte 0xFF, invalid in UTF-8, comes out as the replacement
// character EF BF BD.
TEST(Client, AnswersBecomeRecordsOrErrorTexts) {
    FakeConductor fake;
    struct Case {
        Reply reply;
        std::string error;  // empty: success
    } cases[] = {
        {Reply::with_status(200, kUser), ""},
        {Reply::with_status(200, std::string(kUser) + "\n"), ""},
        {Reply::with_status(299, kUser), ""},
        {Reply::with_status(200, ""), "decode: EOF while parsing a value at line 1 column "},
        {Reply::with_status(200, std::string(kUser) + " x"), "decode: trailing characters at line 1 column 85"},
        {Reply::with_status(300, "see elsewhere"), "300 Multiple Choices: see elsewhere"},
        {Reply::with_status(401, R"({"error":"invalid credentials"})"), "401 Unauthorized: invalid credentials"},
        {Reply::with_status(401, ""), "401 Unauthorized: "},
        {Reply::with_status(400, R"({"error":""})"), "400 Bad Request: "},
        {Reply::with_status(409, R"({"error":"X","code":7})"), "409 Conflict: X"},
        {Reply::with_status(500, R"({"error":5})"), R"(500 Internal Server Error: {"error":5})"},
        {Reply::with_status(500, R"({"detail":"x"})"), R"(500 Internal Server Error: {"detail":"x"})"},
        {Reply::with_status(500, R"({"error":"a"} x)"), R"(500 Internal Server Error: {"error":"a"} x)"},
        {Reply::with_status(500, R"({"error":"a","error":"b"})"), R"(500 Internal Server Error: {"error":"a","error":"b"})"},
        {Reply::with_status(502, "<html>down</html>", "text/html"), "502 Bad Gateway: <html>down</html>"},
        {Reply::with_status(599, "m"), "599 <unknown status code>: m"},
        {Reply::with_status(500, "caf\xFF"), "500 Internal Server Error: caf\xEF\xBF\xBD"},
    };
    auto client = client_for(fake);
    for (const auto& c : cases) {
        // It has to be set and not on: the previous reply stays queued, so an added one would be
        // reached only by the request after next.
        fake.set("GET", "/api/v1/me", c.reply);
        auto r = client.me("t");
        if (c.error.empty()) {
            // The text after << is evaluated only when the check fails, so error() is not touched
            // on a successful result.
            EXPECT_TRUE(r) << c.reply.raw << "\n" << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.reply.raw;
            // The reader's position wording after the fixed text is its own.
            EXPECT_THAT(r.error().to_string(), StartsWith(c.error)) << c.reply.raw;
        }
    }
}

// The first two replies announce 40 bytes but send 5 and 4 before closing. The third waits 3000ms
// against a limit of 300ms. When the server is destroyed it cuts that wait short, so the test does
// not last three seconds.
TEST(Client, UnreadableBodiesAndTimeLimit) {
    FakeConductor fake;
    fake.on("GET", "/api/v1/me", Reply::raw_then_close("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"id\""));
    fake.on("POST", "/auth/logout", Reply::raw_then_close("HTTP/1.1 500 Oops\r\nContent-Length: 40\r\n\r\n{\"er"));
    fake.on("GET", "/api/v1/relays/pick", Reply::with_status(200, "{}").after(3000ms));
    auto client = client_for(fake, 300ms);

    auto me = client.me("t");
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().kind(), ClientError::Kind::transport) << "a cut body is a transport failure even on 200";

    auto logout = client.logout("t");
    ASSERT_FALSE(logout);
    // The status line on the wire says "500 Oops", so this also shows that the client names the
    // status from the code and not from the phrase received.
    EXPECT_EQ(logout.error().to_string(), "500 Internal Server Error: ") << "an unreadable refusal counts as empty";

    auto pick = client.pick_public_relay();
    ASSERT_FALSE(pick);
    // The time limit is reported as a transport failure, and only the text tells it apart from a
    // broken connection.
    EXPECT_THAT(pick.error().to_string(), StartsWith("transport: "));
    EXPECT_THAT(pick.error().to_string(), HasSubstr("timed out"));
}

// For a call without a result any of the success codes here is enough, whether the body is empty
// or not JSON at all. Refusals are still read for their error member, so the 401 gives "expired".
TEST(Client, EmptyAnswers) {
    struct Case {
        Reply reply;
        std::string error;
    } cases[] = {
        {Reply::with_status(204, ""), ""},
        {Reply::with_status(200, "not json at all"), ""},
        {Reply::with_status(299, ""), ""},
        {Reply::with_status(401, R"({"error":"expired"})"), "401 Unauthorized: expired"},
        {Reply::with_status(404, ""), "404 Not Found: "},
    };
    for (const auto& c : cases) {
        // A new server for each case starts with an empty script, so on() suffices and no earlier
        // reply can answer.
        FakeConductor one;
        one.on("POST", "/api/v1/devices/self/stop-sharing", c.reply);
        auto r = Client::create(one.url()).value().device_stop_sharing("cred");
        if (c.error.empty())
            EXPECT_TRUE(r) << c.reply.raw;
        else
            EXPECT_EQ(r.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace ov::conductor_client
