// Tagged and unit-only enumerations: tag placement, catch-all and strict names,
// the texts for unknown variants.
#include <gtest/gtest.h>

#include "json_test_support.h"
#include "ov/proto/json.h"

namespace ov::proto {
namespace {

using test_support::Case;
using test_support::reread;

// Strict: with no catch-all in the schema, a name outside the three is an error.
enum class Level { low, medium, high };
constexpr auto json_schema(type_tag<Level>) { return unit_enum<Level>("Level", {"low", "medium", "high"}); }
// Has exactly two names because the error text differs for that count: two are joined with "or",
// three are listed after "one of".
enum class Mode { ticket, code };
constexpr auto json_schema(type_tag<Mode>) { return unit_enum<Mode>("Mode", {"ticket", "code"}); }
enum class Button { left, right, unknown };
// The last argument picks the catch-all, which must also stand in the name list so that the
// unknown value has an enumerator to map to.
constexpr auto json_schema(type_tag<Button>) {
    return unit_enum<Button>("Button", {"left", "right", "unknown"}, "unknown");
}

TEST(JsonEnum, UnitOnlyNames) {
    // The expected text is "ok" and the value written again, or else the error message. The
    // wording depends on what came: a number or null gets "expected string or map", while a map
    // gets as far as being opened and then fails with "expected a string", reported at its closing
    // brace in column 13.
    const Case level_cases[] = {
        {R"("high")", R"(ok "high")"},
        {R"("High")", "unknown variant `High`, expected one of `low`, `medium`, `high` at line 1 column 6"},
        {"2", "invalid type: integer `2`, expected string or map at line 1 column 1"},
        {"null", "invalid type: null, expected string or map at line 1 column 4"},
        {R"({"high":null})", "invalid type: map, expected a string at line 1 column 13"},
    };
    for (const auto& c : level_cases) EXPECT_EQ(reread<Level>(c.text), c.result) << c.text;
    EXPECT_EQ(reread<Mode>(R"("both")"), "unknown variant `both`, expected `ticket` or `code` at line 1 column 6");
    // The name that came in is not kept: side is written on as unknown, the same as a literal
    // unknown in the next check.
    EXPECT_EQ(reread<Button>(R"("side")"), R"(ok "unknown")");
    EXPECT_EQ(reread<Button>(R"("unknown")"), R"(ok "unknown")");
    // The catch-all stands in for unknown strings; a number is still a type error.
    EXPECT_EQ(reread<Button>("3"), "invalid type: integer `3`, expected string or map at line 1 column 1");
}

struct Move {
    float x = 0;
    float y = 0;
};
// The order of the field calls is the order of writing, whatever order the members had when read.
constexpr auto json_schema(type_tag<Move>) { return record<Move>("Move", field("x", &Move::x), field("y", &Move::y)); }
struct Press {
    Button button = Button::left;
    bool pressed = false;
};
constexpr auto json_schema(type_tag<Press>) {
    return record<Press>("Press", field("button", &Press::button), field("pressed", &Press::pressed));
}
struct SetLevel {
    Level level = Level::low;
};
constexpr auto json_schema(type_tag<SetLevel>) {
    return record<SetLevel>("SetLevel", field("level", &SetLevel::level));
}
// Empty alternatives need no json_schema of their own here; the tag is the whole of what is
// written for them.
struct Reboot {};
struct Lock {};
struct Other {};
// Strict, snake_case, nested inside the catch-all enumeration below.
struct Command : std::variant<SetLevel, Reboot, Lock> {
    using variant::variant;
};
// Names go to alternatives by index: 0 is set_level, 1 reboot, 2 lock. Reordering the variant
// without the list would silently change what goes on the wire.
constexpr auto json_schema(type_tag<Command>) {
    return tagged<Command>("Command", "kind", {"set_level", "reboot", "lock"});
}
// A default Control holds SetLevel with Level::low, since a variant starts out with its first
// alternative.
struct Control {
    Command cmd;
};
constexpr auto json_schema(type_tag<Control>) {
    return record<Control>("Control", field("cmd", &Control::cmd));
}
struct Marker {};
struct Event : std::variant<Move, Press, Marker, Control, Other> {
    using variant::variant;
};
// Five alternatives, five names, again by position. The wire name need not match the C++ type:
// Other is written as Unknown, and as the catch-all it also receives any kind that is not listed.
constexpr auto json_schema(type_tag<Event>) {
    return tagged<Event>("Event", "kind", {"Move", "Press", "Marker", "Control", "Unknown"}, "Unknown");
}

// written_name gives the name from the schema's list without quotes, for a tagged type by the
// alternative held and for a plain enumeration by its value.
TEST(JsonEnum, WrittenNames) {
    EXPECT_EQ(written_name(Event{Control{}}), "Control");
    EXPECT_EQ(written_name(Command{Lock{}}), "lock");
    EXPECT_EQ(written_name(Level::medium), "medium");
}

TEST(JsonEnum, TaggedWritesTagFirstAndFieldsInOrder) {
    EXPECT_EQ(to_json(Event{Move{0.25f, 0.5f}}), R"({"kind":"Move","x":0.25,"y":0.5})");
    EXPECT_EQ(to_json(Event{Marker{}}), R"({"kind":"Marker"})");
    EXPECT_EQ(to_json(Event{Other{}}), R"({"kind":"Unknown"})");
    // A tagged value inside another brings its own tag, so kind appears once at each level.
    EXPECT_EQ(to_json(Event{Control{Command{SetLevel{Level::high}}}}),
              R"({"kind":"Control","cmd":{"kind":"set_level","level":"high"}})");
}

TEST(JsonEnum, TaggedReading) {
    // Members held back keep their place in the text: in the row where x comes before the tag, the
    // bad "0.5" is reported at column 10, where it stands, and not where the tag became known. A
    // missing tag can be reported only at the end of the object, hence column 13 for two members.
    // A second tag fails even when the first named nothing known. The catch-all skips member types
    // but not syntax: x may be a string, yet tru fails at column 27, the brace found where the e
    // should be.
    const Case cases[] = {
        // The tag may stand anywhere; other keys are held back until it is known.
        {R"({"y":0.5,"kind":"Move","z":7,"x":0.25})", R"(ok {"kind":"Move","x":0.25,"y":0.5})"},
        {R"({"pressed":true,"button":"right","kind":"Press"})", R"(ok {"kind":"Press","button":"right","pressed":true})"},
        {R"({"kind":"Marker","x":[1,{"a":2}]})", R"(ok {"kind":"Marker"})"},
        // Catch-all: an unknown name, or a wrongly capitalised one, and nothing else is read.
        {R"({"kind":"Teleport","x":"not a number"})", R"(ok {"kind":"Unknown"})"},
        {R"({"x":"y","kind":"move"})", R"(ok {"kind":"Unknown"})"},
        {R"({"cmd":{"level":"low","kind":"set_level"},"kind":"Control"})",
         R"(ok {"kind":"Control","cmd":{"kind":"set_level","level":"low"}})"},
        // Failures of the enumeration itself.
        {R"({})", "missing field `kind` at line 1 column 2"},
        {R"({"x":1,"y":2})", "missing field `kind` at line 1 column 13"},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"kind":"Marker","kind":"Marker"})", "duplicate field `kind` at line 1 column 24"},
        {R"({"x":0,"kind":"Move","kind":"Press"})", "duplicate field `kind` at line 1 column 28"},
        {R"({"kind":"Teleport","kind":"Move"})", "duplicate field `kind` at line 1 column 26"},
        {R"("Move")", "invalid type: string \"Move\", expected internally tagged enum Event at line 1 column 6"},
        {R"(["Move",0.5,0.5])", "invalid type: sequence, expected internally tagged enum Event at line 1 column 16"},
        {"7", "invalid type: integer `7`, expected internally tagged enum Event at line 1 column 1"},
        // Failures of the selected variant's fields.
        {R"({"kind":"Move","x":0.5})", "missing field `y` at line 1 column 23"},
        {R"({"kind":"Press"})", "missing field `button` at line 1 column 16"},
        {R"({"x":"0.5","kind":"Move","y":0})", "invalid type: string \"0.5\", expected f32 at line 1 column 10"},
        {R"({"kind":"Move","x":0.5,"x":0.5,"y":0})", "duplicate field `x` at line 1 column 27"},
        {R"({"kind":"Control","cmd":"reboot"})",
         "invalid type: string \"reboot\", expected internally tagged enum Command at line 1 column 32"},
        {R"({"kind":"Control","cmd":{"kind":"restart"}})",
         "unknown variant `restart`, expected one of `set_level`, `reboot`, `lock` at line 1 column 41"},
        {R"({"kind":"Control","cmd":{"kind":"set_level","level":"top"}})",
         "unknown variant `top`, expected one of `low`, `medium`, `high` at line 1 column 57"},
        {R"({"kind":"Control","cmd":{"kind":"set_level"}})", "missing field `level` at line 1 column 44"},
        // Syntax errors anywhere in the object fail, also before the tag and in a catch-all.
        {R"({"x":[1,],"kind":"Move"})", "trailing comma at line 1 column 9"},
        {R"({"kind":"Teleport","x":tru})", "expected ident at line 1 column 27"},
    };
    // Every row goes through Event, so errors of Command and Level are seen as they surface from
    // two or three levels down, with columns counted from the start of the whole text.
    for (const auto& c : cases) EXPECT_EQ(reread<Event>(c.text), c.result) << c.text;
}

struct Registered {
    std::string code;
};
constexpr auto json_schema(type_tag<Registered>) {
    return record<Registered>("Registered", field("code", &Registered::code));
}
struct Waiting {};
using RelayMessage = std::variant<Registered, Waiting>;
// Shows that a plain alias of std::variant works like the structs derived from it above, and that
// the tag key is free to choose. There is no catch-all, so unknown types are errors.
constexpr auto json_schema(type_tag<RelayMessage>) {
    return tagged<RelayMessage>("RelayMessage", "type", {"Registered", "Waiting"});
}

TEST(JsonEnum, OtherTagKeyAndTwoNames) {
    EXPECT_EQ(to_json(RelayMessage{Registered{"c"}}), R"({"type":"Registered","code":"c"})");
    // With type as the tag, kind is an ordinary unknown key and is ignored, so the object ends at
    // column 18 without a tag.
    EXPECT_EQ(reread<RelayMessage>(R"({"kind":"Waiting"})"), "missing field `type` at line 1 column 18");
    EXPECT_EQ(reread<RelayMessage>(R"({"type":"Paired"})"),
              "unknown variant `Paired`, expected `Registered` or `Waiting` at line 1 column 16");
    // Holding members back until the tag is known works the same under another tag key.
    EXPECT_EQ(reread<RelayMessage>(R"({"code":"c","type":"Registered"})"), R"(ok {"type":"Registered","code":"c"})");
}

}  // namespace
}  // namespace ov::proto
