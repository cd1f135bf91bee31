/*
 * Checks the JSON of the two handshake messages against literal texts. ClientHello values are
 * written, compared byte for byte and read back, while RelayHello is tested from the reading side,
 * for the value it yields or the exact error. Keys and codes exist both as C++ values and as JSON
 * text, and these pairs must be kept in step, since the expected texts are put together from them.
 * The tests share only these constants and helpers and do not depend on their order.
 */
#include "ov/proto/relay_handshake.h"

#include <gtest/gtest.h>

#include "message_test_support.h"

namespace ov::proto {
namespace {

using test_support::expect_wire_form;
using test_support::read_error;
using test_support::ReadCase;
using test_support::rewritten;

// Fills the key with consecutive bytes, so a shifted or reordered byte is noticed: key_of(7) holds
// 7 to 38. A start above 224 would wrap past 255 to 0, which key_json does not do, so the two
// agree only up to 224.
PublicKey key_of(std::uint8_t first) {
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// The JSON array of a key made by key_of.
std::string key_json(int first, std::size_t count = 32) {
    // A count other than 32 gives a key of the wrong length for the failure tests; key_json(0, 3)
    // is [0,1,2].
    std::string out = "[";
    // The sum is an int and is not cut to a byte, so the numbers just go on counting past 255.
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "," : "") + std::to_string(first + static_cast<int>(i));
    return out + "]";
}

// The code holds the digits as characters, so '1' travels as 49, and the wire form is an array of
// numbers and not a string.
const SessionCode kCode{{'1', '2', '3', '4', '5', '6', '7', '8', '9'}};
// Differs from kCode in every position but the middle one, so code and requested_was can't be
// swapped unnoticed.
const SessionCode kOtherCode{{'9', '8', '7', '6', '5', '4', '3', '2', '1'}};
// Being a plain character pointer, it can't be joined to a literal with +; one side has to be made
// a std::string first, as the tests do.
constexpr const char* kCodeJson = "[49,50,51,52,53,54,55,56,57]";
constexpr const char* kOtherCodeJson = "[57,56,55,54,53,52,51,50,49]";

TEST(ClientHelloWireForm, RegisterHostWritesEveryMemberInOrder) {
    // Only the key is set at first, so the text below pins the defaults, among them protocol
    // version 4.
    ClientHello::RegisterHost reg;
    reg.e2e_pubkey = key_of(0);
    const std::string bare = to_json(ClientHello{reg});
    // The start is checked on its own, so a failure there points at the leading members before the
    // long comparison that follows.
    EXPECT_TRUE(
        bare.starts_with(R"({"type":"RegisterHost","protocol_version":4,"desired_code":null,"password":)"))
        << bare;
    // Members without a value are not left out: an empty optional is written as null and an empty
    // list as [].
    EXPECT_EQ(
        bare,
        R"({"type":"RegisterHost","protocol_version":4,"desired_code":null,"password":null,)"
        R"("owner_device_id":null,"e2e_pubkey":)" +
            key_json(0) +
            R"(,"code_mode_access":null,"display_name":null,"local_addrs":[],"host_fingerprint":null})");

    // From here on each optional member gets a value, so a field that is written but not read back
    // makes the comparison fail.
    reg.desired_code = kCode;
    // The quote inside the text has to appear as \" on the wire and be decoded again on the way
    // back.
    reg.password = "pa\"ss";
    reg.owner_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // 224 is the highest start without wrapping: the key runs from 224 to 255 and covers the
    // largest byte value.
    reg.e2e_pubkey = key_of(224);
    reg.code_mode_access = "anyone";
    reg.display_name = "Mac mini";
    reg.local_addrs = {"192.168.1.20:50000", "[fe80::1]:50000"};
    reg.host_fingerprint = "ab12";
    expect_wire_form(
        ClientHello{reg},
        std::string(R"({"type":"RegisterHost","protocol_version":4,"desired_code":)") + kCodeJson +
            R"(,"password":"pa\"ss","owner_device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","e2e_pubkey":)" +
            key_json(224) +
            R"(,"code_mode_access":"anyone","display_name":"Mac mini","local_addrs":["192.168.1.20:50000","[fe80::1]:50000"],"host_fingerprint":"ab12"})");
}

TEST(ClientHelloWireForm, TheRelaysOtherVariants) {
    // The variants are filled by position, so these rows depend on the order in which their
    // members are declared. Each key starts at a different number, which ties it to its row.
    // Unknown carries nothing but its type.
    const std::pair<ClientHello, std::string> cases[] = {
        {ClientHello::JoinViewer{4, kCode, std::nullopt, "u", std::nullopt, key_of(1), {"10.0.0.2:1"}},
         std::string(R"({"type":"JoinViewer","protocol_version":4,"code":)") + kCodeJson +
             R"(,"password":null,"viewer_user_id":"u","viewer_org_id":null,"e2e_pubkey":)" + key_json(1) +
             R"(,"local_addrs":["10.0.0.2:1"]})"},
        {ClientHello::RegisterHostWithTicket{4, "t-1", key_of(2), {}},
         R"({"type":"RegisterHostWithTicket","protocol_version":4,"ticket":"t-1","e2e_pubkey":)" +
             key_json(2) + R"(,"local_addrs":[]})"},
        {ClientHello::JoinViewerWithTicket{4, "t-2", key_of(3), {}},
         R"({"type":"JoinViewerWithTicket","protocol_version":4,"ticket":"t-2","e2e_pubkey":)" + key_json(3) +
             R"(,"local_addrs":[]})"},
        {ClientHello::Unknown{}, R"({"type":"Unknown"})"},
    };
    for (const auto& [hello, json] : cases) expect_wire_form(hello, json);
}

TEST(RelayHelloRead, EveryVariantAndItsDefaults) {
    const std::string key = key_json(7);
    // The type may come after the members it governs, as in the third row, so those have to be
    // kept until it is known. An absent requested_was and a null one give the same value, and keys
    // a variant does not know are ignored. Type names are case-sensitive: hostregistered becomes
    // Unknown, and its code of the wrong length is then no error.
    const std::pair<std::string, RelayHello> cases[] = {
        {std::string(R"({"type":"HostRegistered","code":)") + kCodeJson + "}",
         RelayHello::HostRegistered{kCode, {}}},
        {std::string(R"({"type":"HostRegistered","code":)") + kCodeJson + R"(,"requested_was":null})",
         RelayHello::HostRegistered{kCode, {}}},
        {std::string(R"({"requested_was":)") + kOtherCodeJson + R"(,"code":)" + kCodeJson +
             R"(,"type":"HostRegistered"})",
         RelayHello::HostRegistered{kCode, kOtherCode}},
        {R"({"type":"WaitingForViewer"})", RelayHello::WaitingForViewer{}},
        {R"({"type":"ViewerJoined","at":1})", RelayHello::ViewerJoined{}},
        {R"({"type":"PeerConnected","via":{"relay":true}})", RelayHello::PeerConnected{}},
        {R"({"type":"ViewerInfo"})", RelayHello::ViewerInfo{}},
        {R"({"type":"ViewerInfo","display_name":"Ann","phone":null,"avatar":"https://x/a.png"})",
         RelayHello::ViewerInfo{"Ann", std::nullopt, "https://x/a.png"}},
        {R"({"type":"PeerCandidate","addr":"198.51.100.7:4433","peer_e2e_pubkey":)" + key + "}",
         RelayHello::PeerCandidate{"198.51.100.7:4433", key_of(7), {}}},
        // Addresses are passed on unchecked; the caller parses them.
        {R"({"type":"PeerCandidate","addr":"not an address","peer_e2e_pubkey":)" + key +
             R"(,"local_addrs":["10.0.0.5:1","[::1]:2"]})",
         RelayHello::PeerCandidate{"not an address", key_of(7), {"10.0.0.5:1", "[::1]:2"}}},
        {R"({"type":"Error","message":"code in use"})", RelayHello::Error{"code in use"}},
        {R"({"type":"Teleport","code":"x"})", RelayHello::Unknown{}},
        {R"({"type":"hostregistered","code":[1]})", RelayHello::Unknown{}},
        {R"({"type":"Unknown"})", RelayHello::Unknown{}},
    };
    for (const auto& [json, expected] : cases) {
        auto read = from_json<RelayHello>(json);
        // Stops the test at the first row that can't be read, because the next check dereferences
        // the result.
        ASSERT_TRUE(read) << json << "\n" << read.error().cause();
        EXPECT_TRUE(*read == expected) << json << "\nread as " << to_json(*read);
    }
}

TEST(RelayHelloRead, MalformedMessagesFailWithPositionedText) {
    const std::string code = kCodeJson;
    // A missing member is only known at the closing brace, which is where it is reported. The
    // duplicate code is found once the second key has been read: that key fills columns 62 to 67,
    // and the error stands at the colon in 68. An optional member such as phone accepts null but
    // no value of another type.
    const ReadCase cases[] = {
        {R"({"code":[49,50,51,52,53,54,55,56,57]})", "missing field `type` at line 1 column 37"},
        {R"({"kind":"WaitingForViewer"})", "missing field `type` at line 1 column 27"},
        {R"({"type":"HostRegistered"})", "missing field `code` at line 1 column 25"},
        {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56]})",
         "invalid length 8, expected an array of length 9 at line 1 column 57"},
        {R"({"type":"HostRegistered","code":"123456789"})",
         "invalid type: string \"123456789\", expected an array of length 9 at line 1 column 43"},
        {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,57],"code":[49,50,51,52,53,54,55,56,57]})",
         "duplicate field `code` at line 1 column 68"},
        {R"({"type":"Error"})", "missing field `message` at line 1 column 16"},
        {R"({"type":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
        {R"({"type":"PeerCandidate","peer_e2e_pubkey":[]})",
         "invalid length 0, expected an array of length 32 at line 1 column 44"},
        {R"({"type":"ViewerInfo","phone":5})",
         "invalid type: integer `5`, expected a string at line 1 column 30"},
        {R"({"type":"PeerCandidate","addr":1})",
         "invalid type: integer `1`, expected a string at line 1 column 32"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<RelayHello>(c.json), c.expected) << c.json;
}

TEST(RelayHelloRead, PeerKeyMustBeThirtyTwoBytes) {
    // The key is pasted in as raw text, so it can be malformed; `rest` must bring its own leading
    // comma.
    const auto candidate = [](const std::string& key, const std::string& rest = "") {
        return R"({"type":"PeerCandidate","addr":"a","peer_e2e_pubkey":)" + key + rest + "}";
    };
    // Value errors stand at the value's last character.
    const auto at_end_of = [](const std::string& json, const std::string& value) {
        // rfind counts from 0 and columns from 1, so start plus length is the column of the last
        // character. In big_byte, 256 starts at index 54 and ends at column 54 + 3 = 57. The value
        // has to occur in the text, and its last occurrence is the one used.
        return " at line 1 column " + std::to_string(json.rfind(value) + value.size());
    };
    const std::string short_key = candidate(key_json(0, 31));
    const std::string long_key = candidate(key_json(0, 33));
    // Replaces the opening bracket of a 31-number array with [256, and so gets 32 elements: the
    // length is right and only the first byte is out of range.
    const std::string big_byte = candidate("[256," + key_json(0, 31).substr(1));
    const std::string addr_number = candidate(key_json(0), R"(,"local_addrs":[1])");
    // A list may be absent and is then empty, but null is not accepted in its place.
    const std::string addrs_null = candidate(key_json(0), R"(,"local_addrs":null)");
    // The wrong lengths are reported at the closing bracket, so their search text includes it.
    // "[1" leaves the bracket out because the error there belongs to the element.
    const std::pair<std::string, std::string> cases[] = {
        {short_key, "invalid length 31, expected an array of length 32" + at_end_of(short_key, "30]")},
        {long_key, "invalid length 33, expected 32 elements in sequence" + at_end_of(long_key, "32]")},
        {big_byte, "invalid value: integer `256`, expected u8" + at_end_of(big_byte, "256")},
        {addr_number, "invalid type: integer `1`, expected a string" + at_end_of(addr_number, "[1")},
        {addrs_null, "invalid type: null, expected a sequence" + at_end_of(addrs_null, "null")},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(read_error<RelayHello>(json), expected) << json;
}

}  // namespace
}  // namespace ov::proto
