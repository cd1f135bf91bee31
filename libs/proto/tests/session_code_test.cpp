// SessionCode: parsing, display, log form and JSON form.
#include <gtest/gtest.h>

#include "ov/proto/json.h"
#include "ov/proto/session_code.h"

namespace ov::proto {
namespace {

SessionCode code_of(std::initializer_list<std::uint8_t> bytes) {
    SessionCode::Bytes b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return SessionCode(b);
}

// Spelt in pieces: "??-" is a trigraph to the compiler.
const std::string kUnshowable = std::string("???") + "-???" + "-???";

const SessionCode kDigits = code_of({'1', '2', '3', '4', '5', '6', '7', '8', '9'});

TEST(SessionCode, ParseKeepsAsciiDigitsOnly) {
    struct Case {
        std::string text;
        std::optional<SessionCode> result;
    };
    const Case cases[] = {
        {"123456789", kDigits},
        {"123-456-789", kDigits},
        {" 123 456 789 ", kDigits},
        {"12a3456789", kDigits},
        {"1\xEF\xBC\x92" "23456789", kDigits},  // a full-width digit is dropped
        {"12345678", std::nullopt},
        {"1234567890", std::nullopt},
        {"", std::nullopt},
        {"abc-def-ghi", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SessionCode::parse(c.text), c.result) << c.text;
}

TEST(SessionCode, DisplayFallsBackToQuestionMarks) {
    EXPECT_EQ(kDigits.display(), "123-456-789");
    EXPECT_EQ(code_of({255, 0, 0, 0, 0, 0, 0, 0, 0}).display(), kUnshowable);
    // Valid UTF-8, but "é" spans the cut after byte 3.
    EXPECT_EQ(code_of({'1', '2', 0xC3, 0xA9, '5', '6', '7', '8', '9'}).display(), kUnshowable);
    // Valid UTF-8 cut on character boundaries shows as text.
    EXPECT_EQ(code_of({'1', 0xC3, 0xA9, '4', '5', '6', '7', '8', '9'}).display(), "1\xC3\xA9-456-789");
    EXPECT_EQ(code_of({'1', '2', '3', '4', '5', '6', '7', '8', 0xC3}).display(), kUnshowable);
}

TEST(SessionCode, LogForm) {
    EXPECT_EQ(kDigits.log_form(), "SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57])");
}

TEST(SessionCode, JsonForm) {
    EXPECT_EQ(to_json(kDigits), "[49,50,51,52,53,54,55,56,57]");
    EXPECT_EQ(to_json(std::optional<SessionCode>{}), "null");

    auto any_bytes = from_json<SessionCode>("[255,0,0,0,0,0,0,0,0]");
    ASSERT_TRUE(any_bytes);
    EXPECT_EQ(any_bytes->display(), kUnshowable);

    struct Case {
        std::string text;
        std::string error;
    };
    const Case failures[] = {
        {"[49,50,51,52,53,54,55,56]", "invalid length 8, expected an array of length 9 at line 1 column 25"},
        {"[49,50,51,52,53,54,55,56,57,58]", "invalid length 10, expected 9 elements in sequence at line 1 column 31"},
        {"\"123456789\"", "invalid type: string \"123456789\", expected an array of length 9 at line 1 column 11"},
        {"[49,50,51,52,53,54,55,56,256]", "invalid value: integer `256`, expected u8 at line 1 column 28"},
        {"[49,50,51,52,53,54,55,56,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 27"},
        {"null", "invalid type: null, expected an array of length 9 at line 1 column 4"},
    };
    for (const auto& c : failures) {
        auto r = from_json<SessionCode>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().cause(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace ov::proto
