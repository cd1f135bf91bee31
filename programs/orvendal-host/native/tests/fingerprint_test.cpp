/*
 * Checks what the host works out about its machine: a fingerprint, a name to show and a folder for
 * its settings. Each test fills a FakeMachine with the answers a system could give, passes it to
 * one function and compares the result. The tables build a new machine for each row, so no
 * variable carries over to the next.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "ov/base/log.h"
#include "ov/host_lib/fingerprint.h"
#include "test_support.h"

namespace ov::host_lib {
namespace {

using testing::FakeMachine;

// Lower-case hexadecimal in the 8-4-4-4-12 form, version 4, RFC 4122 variant.
bool is_uuid_v4(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // With hyphens at 8, 13, 18 and 23, index 14 opens the third group and holds the version
        // digit, and index 19 opens the fourth and holds the variant.
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
        if (hyphen ? s[i] != '-' : !hex) return false;
    }
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Fingerprint, HashOfTheHardwareUuidAsReported) {
    FakeMachine m;
    m.uuid = std::string("4C4C4544-0042-3510-8052-B4C04F4E3732");
    std::string fp = stable_fingerprint(m);
    EXPECT_EQ(fp, sha256_hex("4C4C4544-0042-3510-8052-B4C04F4E3732"));
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp, stable_fingerprint(m));
    EXPECT_NE(fp, sha256_hex("4c4c4544-0042-3510-8052-b4c04f4e3732")) << "case is kept";
    // The hashes expected above are computed with sha256_hex itself, so this well-known digest of
    // "abc" is what ties it to SHA-256.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fingerprint, RandomVersion4WithoutAHardwareUuid) {
    FakeMachine m;
    m.uuid = ov::fail("no such file");
    ov::log::Capture logs;
    std::string a = stable_fingerprint(m), b = stable_fingerprint(m);
    EXPECT_TRUE(is_uuid_v4(a)) << a;
    EXPECT_TRUE(is_uuid_v4(b)) << b;
    EXPECT_NE(a, b);
    // Two calls give two lines: the random value is not kept from one call to the next.
    EXPECT_EQ(logs.count("test-uuid reader unavailable; using random fingerprint"), 2u);
}

TEST(DisplayName, EnvironmentThenDefault) {
    // An empty HOSTNAME counts as set and gives an empty name; one that is not valid UTF-8 gives
    // way to COMPUTERNAME.
    struct Case {
        std::map<std::string, std::string> vars;
        std::string expected;
    } cases[] = {
        {{}, "My Machine"},
        {{{"HOSTNAME", "host-a"}, {"COMPUTERNAME", "comp"}}, "host-a"},
        {{{"HOSTNAME", ""}, {"COMPUTERNAME", "comp"}}, ""},
        {{{"COMPUTERNAME", "comp"}}, "comp"},
        {{{"HOSTNAME", "bad\xFF"}, {"COMPUTERNAME", "comp"}}, "comp"},
        {{{"HOSTNAME", " spaced name "}}, " spaced name "},
    };
    for (const auto& c : cases) {
        FakeMachine m;
        m.vars = c.vars;
        EXPECT_EQ(default_display_name(m), c.expected);
    }
}

TEST(ConfigFolder, HomeThenUserDatabase) {
    // An empty HOME counts as missing, unlike an empty HOSTNAME above.
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<std::filesystem::path> db_home;
        std::optional<std::filesystem::path> expected;
    } cases[] = {
        {{{"HOME", "/h/env"}}, "/h/db", "/h/env/Library/Application Support/com.orvendal.host"},
        {{{"HOME", ""}}, "/h/db", "/h/db/Library/Application Support/com.orvendal.host"},
        {{}, "/h/db", "/h/db/Library/Application Support/com.orvendal.host"},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeMachine m;
        m.vars = c.vars;
        m.db_home = c.db_home;
        EXPECT_EQ(default_config_dir(m), c.expected);
    }
}

}  // namespace
}  // namespace ov::host_lib
