// Strict JSON syntax: what the reader refuses, with which text and where.
#include <gtest/gtest.h>

#include <string>

#include "ov/proto/json.h"

namespace ov::proto {
namespace {

// Reads one whole document of any shape, as the ignored keys of a message are read.
std::string read_any(std::string_view text) {
    // Keys that a message does not know are skipped instead of being stored, so this walk checks
    // syntax alone and needs no target type.
    Reader r(text);
    // finish() runs only after a value was skipped in full, so error_text() holds the first
    // failure. Without finish(), a document such as {"a":1} x would pass, since the reader stops
    // right after the value.
    if (r.skip_value() && r.finish()) return "ok";
    return r.error_text();
}

// One row: the document, and either "ok" or the complete error text with its position.
struct SyntaxCase {
    std::string text;
    std::string result;
};

// Lines and columns count from 1, and a newline starts a new column count. End of input is placed
// one past the last character: three blanks give column 4. A wrong character is reported where it
// stands, so [01] fails at column 3, on the 1 that may not follow a leading zero.
TEST(JsonSyntax, AcceptsAndRefusesWithPositions) {
    const SyntaxCase cases[] = {
        {R"({"a":[1,-2,3.5e-3,true,false,null,"x"],"b":{}})", "ok"},
        {" \t\r\n{\"a\" : 1 }\n ", "ok"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"   ", "EOF while parsing a value at line 1 column 4"},
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {R"({"a":1}{"b":2})", "trailing characters at line 1 column 8"},
        {"{\"a\":1}\n\n  ]", "trailing characters at line 3 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{1:1}", "key must be a string at line 1 column 2"},
        {"// c\n{}", "expected value at line 1 column 1"},
        {"{} /* c */", "trailing characters at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 3"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
        {R"({"a")", "EOF while parsing an object at line 1 column 5"},
        {R"("abc)", "EOF while parsing a string at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 4"},
        {"trUe", "expected ident at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 4"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[.5]", "expected value at line 1 column 2"},
        {"[+1]", "expected value at line 1 column 2"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"[1e-400, -1e-400, 123456789012345678901234567890]", "ok"},
        {R"(["\q"])", "invalid escape at line 1 column 4"},
        {R"(["\u12G4"])", "invalid escape at line 1 column 7"},
        {R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9"},
        {R"(["\ud800\n"])", "unexpected end of hex escape at line 1 column 10"},
        {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"(["\ud83d\ude00 \u00e9 \/"])", "ok"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"a\\n\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
        {"[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", "ok"},
        {"[\"a\xC3\"]", "invalid unicode code point at line 1 column 4"},
        {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},
        {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\n  \"a\": [1,\n  x]\n}", "expected value at line 3 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_any(c.text), c.result) << c.text;
}

// Arrays and objects count towards the same depth, and the error stands at the bracket that opens
// level 129.
TEST(JsonSyntax, NestingDeeperThan128LevelsFails) {
    // Builds balanced brackets, so nested(2, '[', ']') is [[]] and depth is the only thing that
    // can be refused. The depth must not be negative, as it is cast to an unsigned size.
    const auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
    };
    EXPECT_EQ(read_any(nested(128, '[', ']')), "ok");
    EXPECT_EQ(read_any(nested(129, '[', ']')), "recursion limit exceeded at line 1 column 129");

    // Each level adds the five characters {"a": and so the 129th brace stands at column 128 * 5 +
    // 1 = 641.
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(read_any(objects), "recursion limit exceeded at line 1 column 641");

    // The limit also guards keys that a message ignores.
    struct Empty {};
    // The outer object is level 1, so the 128th array bracket is already level 129. It follows the
    // five characters {"x": and stands at column 5 + 128 = 133.
    auto deep = from_json<Empty>("{\"x\":" + nested(200, '[', ']') + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().cause(), "recursion limit exceeded at line 1 column 133");
}

TEST(JsonSyntax, TrailingWhiteSpaceOnlyAfterTheDocument) {
    EXPECT_TRUE(from_json<std::string>("\"a\" \r\n\t"));
    // A second complete value is refused just like stray text, at its first character: the opening
    // quote of "b" in column 5.
    auto r = from_json<std::string>("\"a\" \"b\"");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause(), "trailing characters at line 1 column 5");
    // Form feed and vertical tab are not JSON white space.
    EXPECT_FALSE(from_json<std::string>("\"a\"\f"));
}

TEST(JsonSyntax, StringEscapesDecode) {
    auto s = from_json<std::string>(R"("q\"b\\s\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")");
    ASSERT_TRUE(s) << s.error().cause();
    EXPECT_EQ(*s, "q\"b\\s/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonSyntax, WriterEscapesOnlyWhatJsonRequires) {
    // The length 17 counts the bytes of the literal, with the last letter taking two, and has to
    // be changed along with it.
    const std::string text = std::string("a\"b\\c/d\x01\x1f\b\f\n\r\t\x7f\xC3\xA9", 17);
    EXPECT_EQ(to_json(text), "\"a\\\"b\\\\c/d\\u0001\\u001f\\b\\f\\n\\r\\t\x7f\xC3\xA9\"");
    auto back = from_json<std::string>(to_json(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
}

TEST(JsonSyntax, WriterReplacesBytesThatAreNotUtf8) {
    // One U+FFFD per maximal ill-formed sequence; well-formed text around it
    // is kept, and the result always reads back.
    const std::string r = "\xEF\xBF\xBD";
    // `written` leaves out the enclosing quotes. The first literal is split because \xFFb would
    // take the b as one more hex digit.
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3(", r + "("},                              // lead byte without its continuation
        {"\xE2\x82", r},                                  // truncated at the end: one replacement
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + r},          // a whole euro sign, then a stray lead
        {"\xED\xA0\x80", r + r + r},                      // an encoded surrogate is three bad bytes
        {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + r},  // a stray continuation byte
        {"\xC0\xAF\n", r + r + "\\n"},                   // overlong form; an escape after it
    };
    for (const auto& c : cases) {
        const std::string text = to_json(c.text);
        EXPECT_EQ(text, "\"" + c.written + "\"") << c.text;
        // Only success is checked here, as the replaced bytes are lost and the text can't equal
        // the input again.
        EXPECT_TRUE(from_json<std::string>(text)) << c.text;
    }
}

}  // namespace
}  // namespace ov::proto
