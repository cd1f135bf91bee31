// Keep-alive and idle timeout from the environment; fingerprints; relay addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ov/base/log.h"
#include "ov/testing/fixtures.h"
#include "ov/transport/fingerprint.h"
#include "ov/transport/relay_address.h"
#include "ov/transport/transport_settings.h"
#include "quic_test_support.h"

namespace ov::transport::test {
namespace {

using ::testing::HasSubstr;

// Counts the warnings a call logs, through a private log file.
struct LogCapture {
    // Must stay declared before file, whose initializer calls dir.path().
    ov::testing::TempDir dir;
    std::filesystem::path file = dir.path() / "log.txt";
    LogCapture() { (void)ov::log::init({.filter = "info", .file_path = file.string(), .color = false}); }
    // The destructor body runs before the members are destroyed, so logging leaves the file while
    // its directory object still exists.
    ~LogCapture() { (void)ov::log::init({.filter = "info", .file_path = "", .color = false}); }
    // Counts matching lines, not matches: a line holding the needle twice adds one. A file that
    // can't be opened counts as 0.
    int count(const std::string& needle) const {
        std::ifstream in(file);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
};

TEST(ReadEnvSecs, ParsesWholeSecondsAndFallsBackWithOneWarning) {
    // Surrounding white space and one leading plus are accepted, and zero is refused like any
    // malformed text. 18446744073709551615 is the largest 64-bit value and passes; one more falls
    // back to 3. An unset variable gives the default silently, and the lone byte 0xff gives it
    // without the "invalid value" warning.
    struct Case {
        const char* value;  // nullptr: unset
        std::uint64_t expected;
        int warnings;
    } cases[] = {
        {nullptr, 3, 0}, {" 7 ", 7, 0}, {"+7", 7, 0},   {"\t12\n", 12, 0}, {"18446744073709551615", UINT64_MAX, 0},
        {"0", 3, 1},     {"-1", 3, 1},  {"7s", 3, 1},   {"", 3, 1},        {"+", 3, 1},
        {"1 2", 3, 1},   {"0x10", 3, 1}, {"18446744073709551616", 3, 1}, {"\xff", 3, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.value ? tc.value : "(unset)");
        // A new capture for each case keeps warnings from earlier cases out of the counts.
        LogCapture log;
        if (tc.value)
            setenv("OV_TEST_SECS", tc.value, 1);
        else
            unsetenv("OV_TEST_SECS");
        EXPECT_EQ(read_env_secs("OV_TEST_SECS", 3), tc.expected);
        EXPECT_EQ(log.count("invalid value; using default"), tc.warnings);
        if (tc.warnings) {
            EXPECT_EQ(log.count("key=OV_TEST_SECS"), 1);
        }
    }
    unsetenv("OV_TEST_SECS");
}

TEST(TunedTransport, ReadsBothVariablesOnEveryCall) {
    setenv("OV_KEEP_ALIVE_SECS", "5", 1);
    setenv("OV_IDLE_TIMEOUT_SECS", "40", 1);
    auto a = tuned_transport();
    EXPECT_EQ(a->keep_alive, std::chrono::seconds(5));
    EXPECT_EQ(a->max_idle_timeout, std::chrono::milliseconds(40'000));
    // This is about 1e17 seconds, or 1e20 milliseconds, which overflows even 64 bits. The clamp
    // therefore has to take effect before a plain multiplication could wrap to a small timeout.
    setenv("OV_IDLE_TIMEOUT_SECS", "99999999999999999", 1);  // beyond QUIC's field: clamped
    auto b = tuned_transport();
    EXPECT_EQ(b->max_idle_timeout, std::chrono::milliseconds((std::int64_t{1} << 62) - 1));
    // With both variables gone the defaults of 3 and 15 seconds apply. Clearing them also matters
    // for later tests, because the environment belongs to the whole process.
    unsetenv("OV_KEEP_ALIVE_SECS");
    unsetenv("OV_IDLE_TIMEOUT_SECS");
    auto c = tuned_transport();
    EXPECT_EQ(c->keep_alive, std::chrono::seconds(3));
    EXPECT_EQ(c->max_idle_timeout, std::chrono::milliseconds(15'000));
}

TEST(ParseFingerprintHex, AcceptsAnyCaseOnly64Digits) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower, mixed = lower;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // Raises every third character, and digits stay as they are. The run "aabbccddeeff" starts at
    // index 20, so indices 21, 24, 27 and 30 change and it becomes "aAbbCcdDeeFf".
    for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    for (const auto& text : {lower, upper, mixed}) {
        auto f = parse_fingerprint_hex(text);
        ASSERT_TRUE(f) << text;
        EXPECT_EQ((*f)[0], 0x00);
        EXPECT_EQ((*f)[1], 0x11);
        // Byte 10 comes from characters 20 and 21, which read "aA" in the mixed text, so one byte
        // is parsed from digits of both cases.
        EXPECT_EQ((*f)[10], 0xaa);
        EXPECT_EQ(to_hex(*f), lower);
    }
    // Apart from the first two, each text is kept at 64 characters so that it passes the length
    // check and fails on a character. A byte above 0x7f is reported as the code point of the same
    // value: 0xe9 prints as the letter itself, 0x85 and 0xa0 as escapes. Those literals are split
    // because a hex escape would otherwise swallow the following digit.
    struct Case {
        std::string text;
        std::string error;
    } bad[] = {
        {lower.substr(1), "fingerprint must be 64 hex chars; got 63"},
        {lower + "0", "fingerprint must be 64 hex chars; got 65"},
        {"0x" + lower.substr(2), "invalid hex char: 'x'"},
        {"00:11" + lower.substr(5), "invalid hex char: ':'"},
        {lower.substr(0, 63) + "g", "invalid hex char: 'g'"},
        {" " + lower.substr(1), "invalid hex char: ' '"},
        {lower.substr(0, 62) + "\n0", "invalid hex char: '\\n'"},
        {lower.substr(0, 62) + "'0", "invalid hex char: '\\''"},
        {lower.substr(0, 62) + "\xa0" "0", "invalid hex char: '\\u{a0}'"},
        {lower.substr(0, 62) + "\x85" "0", "invalid hex char: '\\u{85}'"},
        {lower.substr(0, 62) + "\xe9" "0", "invalid hex char: '\u00e9'"},
    };
    for (const auto& tc : bad) {
        auto f = parse_fingerprint_hex(tc.text);
        ASSERT_FALSE(f) << tc.text;
        EXPECT_EQ(f.error().to_string(), tc.error);
    }
}

TEST(FingerprintVerifier, TextFormsAndMismatchFields) {
    auto pin = *parse_fingerprint_hex("0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9");
    FingerprintVerifier v("peer", pin);
    EXPECT_EQ(v.to_string(), "FingerprintVerifier(0a1b2c3d\u2026)");
    const std::vector<std::uint8_t> cert = {1, 2, 3};
    // An empty result means accepted. This certificate does not match the pin, as the next call
    // shows, yet it passes under the name given to the constructor: the pin is applied to other
    // names only.
    EXPECT_FALSE(v.verify("peer", cert));
    auto mismatch = v.verify("relay.example", cert);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->expected, "0a1b2c3d4e5f6071");
    const auto real = certificate_fingerprint(cert);
    // The mismatch carries the first 8 bytes of each fingerprint, 16 hex digits, while to_string
    // above shows only 4 bytes.
    EXPECT_EQ(mismatch->actual, to_hex(std::span(real).first(8)));
    EXPECT_EQ(mismatch->message(), "relay cert fingerprint mismatch (expected 0a1b2c3d4e5f6071\u2026, got " +
                                       mismatch->actual + "\u2026)");
    EXPECT_EQ(mismatch->to_debug_string(),
              "FingerprintMismatch { expected: \"0a1b2c3d4e5f6071\", actual: \"" + mismatch->actual + "\" }");
    // With no exempt name, the certificate passes because its own fingerprint is the pin.
    EXPECT_FALSE(FingerprintVerifier(std::nullopt, certificate_fingerprint(cert)).verify("x", cert));
}

TEST(ResolveRelay, PutsIpv4FirstAndNamesTheAddressOnFailure) {
    using asio::ip::make_address;
    std::vector<udp::endpoint> list = {{make_address("::1"), 1}, {make_address("10.0.0.2"), 1},
                                       {make_address("2001:db8::1"), 1}, {make_address("10.0.0.1"), 1}};
    order_ipv4_first(list);
    EXPECT_EQ(list, (std::vector<udp::endpoint>{{make_address("10.0.0.2"), 1}, {make_address("10.0.0.1"), 1},
                                                {make_address("::1"), 1}, {make_address("2001:db8::1"), 1}}));
    asio::io_context io;
    auto ok = run_for(io, resolve_relay("127.0.0.1:4433"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, udp::endpoint(make_address("127.0.0.1"), 4433));
    auto v6 = run_for(io, resolve_relay("[::1]:4433"));
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, udp::endpoint(make_address("::1"), 4433));
    // The .invalid top-level domain is reserved and never resolves. The rest of the message
    // depends on the system's resolver, so only its beginning is compared.
    auto bad = run_for(io, resolve_relay("no-such-host.invalid:4433"));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().to_string(), HasSubstr("DNS lookup for \"no-such-host.invalid:4433\": "));
    auto no_port = run_for(io, resolve_relay("relay"));
    ASSERT_FALSE(no_port);
    EXPECT_THAT(no_port.error().to_string(), HasSubstr("DNS lookup for \"relay\""));
    // The port is checked strictly: 70000 exceeds 65535, and an empty port, a leading space or a
    // minus sign is refused as well. A leading plus is accepted, as the last case shows.
    for (const char* text : {"127.0.0.1:70000", "127.0.0.1:", "127.0.0.1: 80", "127.0.0.1:-1"}) {
        auto r = run_for(io, resolve_relay(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), "DNS lookup for \"" + std::string(text) + "\": invalid port value");
    }
    auto plus = run_for(io, resolve_relay("127.0.0.1:+65535"));
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->port(), 65535);
}

}  // namespace
}  // namespace ov::transport::test
