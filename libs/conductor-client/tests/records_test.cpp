/*
 * Feeds JSON text to read_body for each record type and pins down what is accepted, what an absent
 * or null member turns into, and how a refusal is worded. device_json supplies a valid device that
 * a test changes in one place, and expect_refused compares the start of the error. to_json is
 * checked against exact text, so member order and the written form of defaults count too. DateTime
 * is also tested by itself, from text to value and back to text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov/conductor_client/records.h"

namespace ov::conductor_client {
namespace {

using ::testing::StartsWith;

// Carries its own quotes, so it can be spliced into JSON text as a complete string value.
constexpr const char* kId = "\"6f9619ff-8b86-d011-b42d-00c04fc964ff\"";

// Builds a device object, leaving out the member named `without` and appending `extra` as raw
// JSON. Used together they replace a member: dropping last_seen_at and passing a new one in
// `extra` avoids a duplicate key. platform, policy_id, policy_sync_pending and group_ids are left
// out on purpose, so the DeviceView test can see their defaults.
std::string device_json(const std::string& without = "", const std::string& extra = "") {
    std::vector<std::pair<std::string, std::string>> members = {
        {"id", kId},
        {"organization_id", kId},
        {"public_id", "\"123-456-789\""},
        {"public_id_raw", "\"123456789\""},
        {"display_name", "\"Mac\""},
        {"status", "\"active\""},
        {"is_online", "false"},
        {"last_seen_at", "null"},
        {"created_at", "\"2024-05-06T07:08:09.120+00:00\""},
    };
    std::string out = "{";
    for (const auto& [k, v] : members) {
        if (k == without) continue;
        // A length above 1 means a member already follows the brace; testing the index instead
        // would leave a leading comma when the first member is skipped.
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":" + v;
    }
    if (!extra.empty()) out += "," + extra;
    return out + "}";
}

// The first part of a refusal; the reader appends its position.
template <class T>
void expect_refused(const std::string& text, const std::string& message) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. Matching up to " at
    // line " fixes where the message ends but leaves line and column free.
    auto r = read_body<T>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error(), StartsWith(message + " at line ")) << text;
}

TEST(Records, UserView) {
    auto u = read_body<UserView>(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","email":"e","email_verified":true})");
    ASSERT_TRUE(u) << u.error();
    EXPECT_FALSE(u->is_admin);
    EXPECT_FALSE(u->default_org_id);
    // The id was read in upper case and is written in lower case; the absent default_org_id is
    // written as null, not dropped.
    EXPECT_EQ(to_json(*u),
              R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","email":"e","email_verified":true,"is_admin":false,"default_org_id":null})");
    // An unknown key is skipped whatever its value, here a nested array.
    u = read_body<UserView>(std::string(R"({"id":)") + kId + R"(,"email":"e","email_verified":false,"default_org_id":null,"x":[1,{}]})");
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->default_org_id);

    expect_refused<UserView>(std::string(R"({"id":)") + kId + R"(,"email":"e"})", "missing field `email_verified`");
    expect_refused<UserView>(R"({"id":"nope","email":"e","email_verified":true})",
                             "invalid value: string \"nope\", expected a UUID");
    // A repeated key is refused; neither "e" nor "f" wins.
    expect_refused<UserView>(std::string(R"({"id":)") + kId + R"(,"email":"e","email":"f","email_verified":true})",
                             "duplicate field `email`");
}

TEST(Records, LoginRespNeedsAValidExpiry) {
    std::string user = std::string(R"({"id":)") + kId + R"(,"email":"e","email_verified":true})";
    // An offset other than Z is a valid expiry.
    EXPECT_TRUE(read_body<LoginResp>(R"({"token":"t","user":)" + user + R"(,"expires_at":"2030-01-01T00:00:00+02:00"})"));
    expect_refused<LoginResp>(R"({"token":"t","user":)" + user + "}", "missing field `expires_at`");
    auto bad = read_body<LoginResp>(R"({"token":"t","user":)" + user + R"(,"expires_at":"tomorrow"})");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), ::testing::HasSubstr("RFC 3339"));
}

TEST(Records, RelayBriefAndPick) {
    auto p = read_body<RelayPickResp>(R"({"relay_addr":"r:1","relay":{"display_name":"R","region":"eu"}})");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->relay.tls_fingerprint);
    expect_refused<RelayBriefInfo>(R"({"display_name":"R"})", "missing field `region`");
}

TEST(Records, HeartbeatAnswer) {
    // Only the exact lower-case "auto" and "disabled" are kept. Another string, such as "Auto" or
    // "weekly", reads as no mode, so it does not cost the caller the rest of the answer.
    struct Case {
        std::string body;
        std::optional<std::string> mode;
    } modes[] = {
        {R"({})", std::nullopt},
        {R"({"update_mode":"auto"})", "auto"},
        {R"({"update_mode":"disabled"})", "disabled"},
        {R"({"update_mode":"Auto"})", std::nullopt},
        {R"({"update_mode":""})", std::nullopt},
        {R"({"update_mode":"weekly"})", std::nullopt},
        {R"({"update_mode":null})", std::nullopt},
    };
    for (const auto& c : modes) {
        auto r = read_body<DeviceHeartbeatResp>(c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->update_mode, c.mode) << c.body;
    }
    // That leniency covers strings and null only: a number is still refused.
    expect_refused<DeviceHeartbeatResp>(R"({"update_mode":3})", "invalid type: integer `3`, expected a string");
    expect_refused<DeviceHeartbeatResp>(R"({"install_pending_update":true,"install_pending_update":false})",
                                        "duplicate field `install_pending_update`");
    expect_refused<DeviceHeartbeatResp>(R"({"install_pending_update":null})",
                                        "invalid type: null, expected a boolean");

    // request_id alone is enough: an absent source reads as an empty string, an absent description
    // as no value.
    auto d = read_body<DeviceHeartbeatResp>(std::string(R"({"pending_diagnostic_request":{"request_id":)") + kId + "}}");
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->pending_diagnostic_request);
    EXPECT_EQ(d->pending_diagnostic_request->source, "");
    EXPECT_FALSE(d->pending_diagnostic_request->description);
    d = read_body<DeviceHeartbeatResp>(R"({"pending_diagnostic_request":null})");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->pending_diagnostic_request);
}

TEST(Records, RelayConnectResp) {
    // Has no braces, so each case can append members before closing the object.
    const std::string base = R"("relay_addr":"r:1","ticket":"k","expires_at":"2030-01-01T00:00:00Z")";
    auto r = read_body<RelayConnectResp>("{" + base + "}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->relay);
    EXPECT_FALSE(r->allow_audio);
    EXPECT_FALSE(r->policy_id);
    // Null reads like an absent key here, whereas policy_sync_pending in DeviceView refuses it.
    r = read_body<RelayConnectResp>("{" + base + R"(,"allow_audio":null,"allow_clipboard":false})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->allow_audio);
    EXPECT_EQ(r->allow_clipboard, false);
    expect_refused<RelayConnectResp>("{" + base + R"(,"allow_audio":"yes"})",
                                     "invalid type: string \"yes\", expected a boolean");
    expect_refused<RelayConnectResp>("{" + base + R"(,"ticket":"again"})", "duplicate field `ticket`");
    // A record may also come as an array, its members taken by position. Two elements end before
    // the required expires_at; three are enough, as the other 18 of the 21 can be absent.
    expect_refused<RelayConnectResp>(R"(["r:1","k"])", "invalid length 2, expected struct RelayConnectResp with 21 elements");
    EXPECT_TRUE(read_body<RelayConnectResp>(R"(["r:1","k","2030-01-01T00:00:00Z"])"));
    expect_refused<RelayConnectResp>("{" + base + "} x", "trailing characters");
}

TEST(Records, DeviceView) {
    auto d = read_body<DeviceView>(device_json("", R"("unknown":{"deep":[1,2]})"));
    ASSERT_TRUE(d) << d.error();
    // An absent platform reads as no value, yet to_json below writes it as "", while policy_id
    // becomes null.
    EXPECT_FALSE(d->platform);
    EXPECT_FALSE(d->policy_id);
    EXPECT_FALSE(d->policy_sync_pending);
    EXPECT_TRUE(d->group_ids.empty());
    EXPECT_FALSE(d->last_seen_at);
    // The page's form: all 13 keys in order, the instant written again with
    // "Z" for a zero offset and the fraction without trailing zeros.
    EXPECT_EQ(to_json(*d),
              R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","organization_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
              R"("public_id":"123-456-789","public_id_raw":"123456789","display_name":"Mac","platform":"",)"
              R"("policy_id":null,"policy_sync_pending":false,"status":"active","is_online":false,"group_ids":[],)"
              R"("last_seen_at":null,"created_at":"2024-05-06T07:08:09.12Z"})");

    // The offset is kept as sent, not converted to UTC.
    d = read_body<DeviceView>(device_json("last_seen_at", R"("last_seen_at":"2024-01-01T10:00:00-05:30")"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->last_seen_at->to_string(), "2024-01-01T10:00:00-05:30");

    // last_seen_at may be null, as in the default device, but its key must be there;
    // policy_sync_pending is the reverse, free to be absent but not null.
    expect_refused<DeviceView>(device_json("last_seen_at"), "missing field `last_seen_at`");
    expect_refused<DeviceView>(device_json("", R"("policy_sync_pending":null)"), "invalid type: null, expected a boolean");
    expect_refused<DeviceView>(device_json("created_at", R"("created_at":"2024-13-01T00:00:00Z")"),
                               "invalid value: string \"2024-13-01T00:00:00Z\", expected an RFC 3339 formatted date and time string");

    // Whitespace after the document is fine, unlike the trailing "x" refused for RelayConnectResp.
    auto list = read_body<std::vector<DeviceView>>("[" + device_json() + "," + device_json() + "]\n");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_TRUE(read_body<std::vector<DeviceView>>("[]").value().empty());
}

TEST(Records, OrganizationBriefAndRegistration) {
    // The array form again: id, then name, with logo_url left off the end.
    auto o = read_body<OrganizationBrief>(std::string("[") + kId + R"(,"Org"])");
    ASSERT_TRUE(o) << o.error();
    EXPECT_FALSE(o->logo_url);
    expect_refused<OrganizationBrief>(R"({"name":"Org"})", "missing field `id`");

    auto r = read_body<RegisterDeviceResp>(R"({"device":)" + device_json() + R"(,"credential":"c","organization":null})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->organization);
    expect_refused<RegisterDeviceResp>(R"({"device":)" + device_json() + "}", "missing field `credential`");
}

TEST(Records, DateTimeForms) {
    // Output is normalised: "t" and "z" become capitals, .500000 shrinks to .5, .000 disappears
    // and +00:00 becomes Z, while +14:00 stays.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"2024-02-29t23:59:59.500000z", "2024-02-29T23:59:59.5Z"},
        {"2024-01-01T00:00:00.000+00:00", "2024-01-01T00:00:00Z"},
        {"2024-01-01T00:00:00+14:00", "2024-01-01T00:00:00+14:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(DateTime::parse(c.in).value().to_string(), c.out) << c.in;
    // In order: 29 February outside a leap year, no offset, a space for the "T", hour 24, a point
    // without digits, and an offset without its colon.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
                            "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100"})
        EXPECT_FALSE(DateTime::parse(bad)) << bad;
}

}  // namespace
}  // namespace ov::conductor_client
