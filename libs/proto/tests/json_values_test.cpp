// Scalar and list values: integer widths, reals, booleans, strings, byte forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json_test_support.h"
#include "ov/proto/json.h"

namespace ov::proto {
namespace {

using test_support::Case;
using test_support::reread;

// An integer outside the target's range is an "invalid value", while a number in another form is
// an "invalid type". Both are placed at the value's last character, so 256 for a u8 fails at
// column 3.
TEST(JsonValues, IntegersAreCheckedAgainstTheirWidth) {
    // The two edges of the range and the first value beyond each; a negative number is still read
    // as an integer before it is refused.
    const Case u8_cases[] = {
        {"0", "ok 0"},
        {"255", "ok 255"},
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
    };
    for (const auto& c : u8_cases) EXPECT_EQ(reread<std::uint8_t>(c.text), c.result) << c.text;

    const Case u16_cases[] = {
        {"65535", "ok 65535"},
        {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
    };
    for (const auto& c : u16_cases) EXPECT_EQ(reread<std::uint16_t>(c.text), c.result) << c.text;

    // The written form decides the type, not the amount: 1920.0 and 1e3 are floating point even
    // though they are whole, and the message prints the parsed value, so 1e3 appears as 1000.0. -0
    // counts as floating point too, since an integer can't keep the sign of zero. For [1] the
    // error stands at the closing bracket.
    const Case u32_cases[] = {
        {"4294967295", "ok 4294967295"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"1920.0", "invalid type: floating point `1920.0`, expected u32 at line 1 column 6"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 3"},
        {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
        {"\"5\"", "invalid type: string \"5\", expected u32 at line 1 column 3"},
        {"null", "invalid type: null, expected u32 at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected u32 at line 1 column 3"},
        {"{}", "invalid type: map, expected u32 at line 1 column 2"},
    };
    for (const auto& c : u32_cases) EXPECT_EQ(reread<std::uint32_t>(c.text), c.result) << c.text;

    // 2^64 - 1 is the largest integer kept exactly. One more no longer fits 64 bits and falls back
    // to a double, so the error changes from a range error to a type error and shows the rounded
    // digits.
    const Case u64_cases[] = {
        {"18446744073709551615", "ok 18446744073709551615"},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
    };
    for (const auto& c : u64_cases) EXPECT_EQ(reread<std::uint64_t>(c.text), c.result) << c.text;

    // 2^63 is too large for i64 but still fits an unsigned 64-bit integer, so it is reported as an
    // integer out of range and not as floating point.
    const Case i64_cases[] = {
        {"-9223372036854775808", "ok -9223372036854775808"},
        {"9223372036854775807", "ok 9223372036854775807"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"-1", "ok -1"},
    };
    for (const auto& c : i64_cases) EXPECT_EQ(reread<std::int64_t>(c.text), c.result) << c.text;
}

// Whole numbers are written with .0, which keeps them recognisable as reals. Infinity is written
// as null, yet null is refused on reading, so such a value does not survive a round trip.
TEST(JsonValues, F32ReadsAnyNumberAndWritesShortestText) {
    // 16777217 is 2^24 + 1, halfway between two floats, and rounds to the even neighbour 16777216.
    // 1e-50 is below the smallest float and becomes zero without an error.
    const Case cases[] = {
        {"0.5", "ok 0.5"},
        {"1", "ok 1.0"},
        {"1.0", "ok 1.0"},
        {"-7", "ok -7.0"},
        {"0.1", "ok 0.1"},
        {"16777217", "ok 16777216.0"},
        {"3.4028235e38", "ok 3.4028235e38"},
        {"1e-7", "ok 1e-7"},
        {"1e39", "ok null"},  // beyond the f32 range: infinity
        {"-1e39", "ok null"},
        {"1e400", "ok null"},  // beyond even the f64 range: still a number, so infinity
        {"-1e400", "ok null"},
        {"1e-50", "ok 0.0"},
        {"null", "invalid type: null, expected f32 at line 1 column 4"},
        {"\"0.5\"", "invalid type: string \"0.5\", expected f32 at line 1 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(reread<float>(c.text), c.result) << c.text;

    // Shortest text that reads back to the same value, for awkward values too.
    for (float v : {0.1f, 1.0f / 3.0f, 123456.789f, 1e-38f, 3e10f, std::numeric_limits<float>::denorm_min(),
                    -0.0f, std::numeric_limits<float>::max()}) {
        // The values include the smallest denormal and the largest float, where a digit too few
        // would read back as another value or as infinity.
        const std::string text = to_json(v);
        auto back = from_json<float>(text);
        ASSERT_TRUE(back) << text;
        // -0.0 == 0.0 holds, so the comparison below would not notice a lost sign.
        EXPECT_EQ(std::signbit(*back), std::signbit(v)) << text;
        // Exact equality is intended: the text has to lead back to the identical float, not to a
        // near one.
        EXPECT_EQ(*back, v) << text;
    }
    // JSON has no spelling for NaN or infinity. They stay out of the loop above because their
    // text, null, is not accepted as a float.
    EXPECT_EQ(to_json(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(to_json(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonValues, F64RoundTrips) {
    EXPECT_EQ(reread<double>("0.1"), "ok 0.1");
    EXPECT_EQ(reread<double>("1e300"), "ok 1e300");
    // Unlike f32, which turns this number into infinity, f64 refuses it, at the last digit in
    // column 5.
    EXPECT_EQ(reread<double>("1e400"), "number out of range at line 1 column 5");
}

TEST(JsonValues, BooleansAndStringsTakeOnlyTheirType) {
    EXPECT_EQ(reread<bool>("true"), "ok true");
    EXPECT_EQ(reread<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(reread<bool>("\"true\""), "invalid type: string \"true\", expected a boolean at line 1 column 6");
    EXPECT_EQ(reread<std::string>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
    EXPECT_EQ(reread<std::string>("1.5"), "invalid type: floating point `1.5`, expected a string at line 1 column 3");
    // The found string is quoted the way the peers' error texts quote it.
    EXPECT_EQ(reread<bool>(R"("a\"b\n\u0001")"),
              "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean at line 1 column 14");
}

TEST(JsonValues, ListsAndOptionals) {
    // White space between elements is skipped on reading and not written back.
    EXPECT_EQ(reread<std::vector<std::string>>(R"([ "a" , "b" ])"), R"(ok ["a","b"])");
    EXPECT_EQ(reread<std::vector<std::string>>("[]"), "ok []");
    EXPECT_EQ(reread<std::vector<std::string>>(R"("a")"),
              "invalid type: string \"a\", expected a sequence at line 1 column 3");
    // The error is the element's own, placed at the 1 in column 6, and it fails the whole list.
    EXPECT_EQ(reread<std::vector<std::string>>("[\"a\",1]"),
              "invalid type: integer `1`, expected a string at line 1 column 6");
    // null stands for an empty optional and is written out again as null; a list can hold such
    // elements, as the last check does.
    EXPECT_EQ(reread<std::optional<std::uint32_t>>("null"), "ok null");
    EXPECT_EQ(reread<std::optional<std::uint32_t>>("7"), "ok 7");
    EXPECT_EQ(reread<std::vector<std::optional<bool>>>("[true,null]"), "ok [true,null]");
}

// The same byte vector type appears with different wire forms, so the form is a matter of the
// schema and not of the member's type. There is no equality operator, which is why the test
// compares written text.
struct Blobs {
    std::vector<std::uint8_t> ipc;
    std::vector<std::uint8_t> session;
    std::vector<std::uint8_t> numbers;
    std::optional<std::vector<std::uint8_t>> maybe;
    std::array<std::uint8_t, 4> key{};
};
// Fields are written in the order listed here, which the expected texts below depend on. A codec
// as third argument selects base64; without one the bytes are an array of numbers. The optional
// member uses the same codec as the plain one and adds null.
constexpr auto json_schema(type_tag<Blobs>) {
    return record<Blobs>("Blobs", field("ipc", &Blobs::ipc, ipc_base64), field("session", &Blobs::session, session_base64),
                         field("numbers", &Blobs::numbers), field("maybe", &Blobs::maybe, session_base64),
                         field("key", &Blobs::key));
}

TEST(JsonValues, ByteFieldsInTheirThreeForms) {
    // Three bytes fill one base64 group, QUJD, while the single byte A needs padding, QQ==, so
    // both endings are covered.
    const Blobs b{{'A', 'B', 'C'}, {'A'}, {137, 80, 0, 255}, std::nullopt, {1, 2, 3, 4}};
    const std::string text = R"({"ipc":"QUJD","session":"QQ==","numbers":[137,80,0,255],"maybe":null,"key":[1,2,3,4]})";
    EXPECT_EQ(to_json(b), text);

    // The members that most rows share, without the closing brace, which each of these rows adds
    // after it.
    const std::string base = R"("numbers":[],"maybe":null,"key":[1,2,3,4])";
    // Session errors carry two positions. In "QQ==\n" the symbol 10 is the decoded newline at
    // offset 4 of the string, while column 32 is the closing quote in the document. QR== fails
    // because R is 17, binary 010001, and its low four bits belong to no byte; Q is 16 and leaves
    // them zero. A key that is too short and one that is too long get different texts, and
    // AQIDBA== is refused although it encodes 1, 2, 3, 4, as that field has no base64 form.
    const Case cases[] = {
        {text, "ok " + text},
        // The IPC codec skips white space; the session adapter refuses it.
        {R"({"ipc":"QU\nJD","session":"QQ==",)" + base + "}", R"(ok {"ipc":"QUJD","session":"QQ==",)" + base + "}"},
        {R"({"ipc":"QUJD","session":"QQ==\n",)" + base + "}", "Invalid symbol 10, offset 4. at line 1 column 32"},
        {R"({"ipc":"QUJD-","session":"",)" + base + "}", "base64: invalid byte 0x2d at line 1 column 14"},
        {R"({"ipc":"","session":"QR==",)" + base + "}", "Invalid last symbol 82, offset 1. at line 1 column 26"},
        {R"({"ipc":3,"session":"",)" + base + "}", "invalid type: integer `3`, expected a string at line 1 column 8"},
        {R"({"ipc":"","session":"","numbers":"QUJD","maybe":null,"key":[1,2,3,4]})",
         "invalid type: string \"QUJD\", expected a sequence at line 1 column 39"},
        {R"({"ipc":"","session":"","numbers":[256],"maybe":null,"key":[1,2,3,4]})",
         "invalid value: integer `256`, expected u8 at line 1 column 37"},
        {R"({"ipc":"","session":"","numbers":[],"maybe":"QQ","key":[1,2,3,4]})",
         "Invalid padding at line 1 column 48"},
        {R"({"ipc":"","session":"","numbers":[],"maybe":null,"key":[1,2,3]})",
         "invalid length 3, expected an array of length 4 at line 1 column 62"},
        {R"({"ipc":"","session":"","numbers":[],"maybe":null,"key":[1,2,3,4,5]})",
         "invalid length 5, expected 4 elements in sequence at line 1 column 66"},
        {R"({"ipc":"","session":"","numbers":[],"maybe":null,"key":"AQIDBA=="})",
         "invalid type: string \"AQIDBA==\", expected an array of length 4 at line 1 column 65"},
    };
    for (const auto& c : cases) EXPECT_EQ(reread<Blobs>(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace ov::proto
