// Records: presence kinds, duplicates, unknown keys, the array form.
#include <gtest/gtest.h>

#include "json_test_support.h"
#include "ov/proto/json.h"

namespace ov::proto {
namespace {

using test_support::Case;
using test_support::reread;

// One member of each presence kind.
struct Device {
    // Carries no flag and is not optional, so the key must be present and hold a string.
    std::string id;
    // Absent and null both read as empty, and empty is written as null.
    std::optional<std::string> platform;
    // An absent key leaves false; a null is still refused.
    bool sync_pending = false;
    std::vector<std::string> groups;
    // The key itself must be present, though its value may be null. This separates "sent as unset"
    // from "not sent", which platform does not.
    std::optional<std::string> last_seen;
    // Reads like platform, but the key is left out on writing when there is no value.
    std::optional<std::string> note;
};
constexpr auto json_schema(type_tag<Device>) {
    return record<Device>("Device", field("id", &Device::id), field("platform", &Device::platform),
                          field("sync_pending", &Device::sync_pending, defaulted),
                          field("groups", &Device::groups, defaulted),
                          field("last_seen", &Device::last_seen, key_required),
                          field("note", &Device::note, omit_empty));
}

TEST(JsonRecord, PresenceKinds) {
    // Defaults stand in for an absent key, not for null, so null for sync_pending or groups is a
    // type error. When several required members are missing, the first in schema order is named:
    // {} lacks both id and last_seen and reports id.
    const Case cases[] = {
        {R"({"id":"a","last_seen":null})",
         R"(ok {"id":"a","platform":null,"sync_pending":false,"groups":[],"last_seen":null})"},
        {R"({"last_seen":"t","note":"n","groups":["g"],"sync_pending":true,"platform":"mac","id":"a"})",
         R"(ok {"id":"a","platform":"mac","sync_pending":true,"groups":["g"],"last_seen":"t","note":"n"})"},
        {R"({"id":"a","last_seen":null,"platform":null,"note":null})",
         R"(ok {"id":"a","platform":null,"sync_pending":false,"groups":[],"last_seen":null})"},
        {R"({"last_seen":null})", "missing field `id` at line 1 column 18"},
        {R"({"id":"a"})", "missing field `last_seen` at line 1 column 10"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"id":"a","last_seen":null,"sync_pending":null})",
         "invalid type: null, expected a boolean at line 1 column 46"},
        {R"({"id":"a","last_seen":null,"groups":null})",
         "invalid type: null, expected a sequence at line 1 column 40"},
        {R"({"id":null,"last_seen":null})", "invalid type: null, expected a string at line 1 column 10"},
        {"null", "invalid type: null, expected struct Device at line 1 column 4"},
        {R"("a")", "invalid type: string \"a\", expected struct Device at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(reread<Device>(c.text), c.result) << c.text;
}

TEST(JsonRecord, DuplicateKnownKeysFailUnknownKeysAreIgnored) {
    const Case cases[] = {
        {R"({"id":"a","id":"b","last_seen":null})", "duplicate field `id` at line 1 column 15"},
        {R"({"id":"a","last_seen":null,"last_seen":null})", "duplicate field `last_seen` at line 1 column 39"},
        // Unknown keys are skipped whatever they hold, even twice.
        {R"({"x":{"y":[1,{"z":null}]},"id":"a","x":2,"last_seen":null})",
         R"(ok {"id":"a","platform":null,"sync_pending":false,"groups":[],"last_seen":null})"},
        // A key spelled with escapes is the same key.
        {R"({"\u0069d":"a","last_seen":null})",
         R"(ok {"id":"a","platform":null,"sync_pending":false,"groups":[],"last_seen":null})"},
        // Names compare exactly.
        {R"({"ID":"a","last_seen":null})", "missing field `id` at line 1 column 27"},
        // An ignored value must still be valid JSON.
        {R"({"x":[1,],"id":"a","last_seen":null})", "trailing comma at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(reread<Device>(c.text), c.result) << c.text;
}

// Records nest, and unknown keys are ignored at every level.
struct Org {
    std::string id;
    std::string name;
    std::optional<std::string> logo_url;
};
// The two flags do separate jobs: optional allows null or an absent key in the object form,
// may_end_array allows the value to be left off the array form.
constexpr auto json_schema(type_tag<Org>) {
    return record<Org>("Org", field("id", &Org::id), field("name", &Org::name),
                       field("logo_url", &Org::logo_url, optional | may_end_array));
}
struct Exchange {
    Org org;
    std::vector<Org> others;
    std::optional<Org> parent;
    std::string credential;
};
// parent is optional by its type but lacks may_end_array, which matters for the array form tested
// further down.
constexpr auto json_schema(type_tag<Exchange>) {
    return record<Exchange>("Exchange", field("org", &Exchange::org), field("others", &Exchange::others),
                            field("parent", &Exchange::parent), field("credential", &Exchange::credential));
}

TEST(JsonRecord, NestedRecords) {
    // null is accepted for parent but not for org, since org is not an optional. A nested failure
    // is reported where it happens: the missing name at column 17, the inner brace, and the
    // repeated name at column 67, inside the second list element.
    const Case cases[] = {
        {R"({"credential":"c","others":[{"name":"n2","id":"2","extra":[]}],"parent":null,"org":{"id":"1","name":"n","more":{}}})",
         R"(ok {"org":{"id":"1","name":"n","logo_url":null},"others":[{"id":"2","name":"n2","logo_url":null}],"parent":null,"credential":"c"})"},
        {R"({"org":null,"others":[],"credential":"c"})",
         "invalid type: null, expected struct Org at line 1 column 11"},
        {R"({"org":{"id":"1"},"others":[],"credential":"c"})", "missing field `name` at line 1 column 17"},
        {R"({"org":{"id":"1","name":"n"},"others":[{"id":"2","name":"n","name":"m"}],"credential":"c"})",
         "duplicate field `name` at line 1 column 67"},
    };
    for (const auto& c : cases) EXPECT_EQ(reread<Exchange>(c.text), c.result) << c.text;
}

// The array form: the field values in order; members that may end the array
// can be left off its end.
struct Pending {
    std::string request_id;
    std::string source;
    std::optional<std::string> description;
};
// Both source and description can be left off the array, so request_id alone is enough. source
// shows that defaulted brings this with it, without may_end_array.
constexpr auto json_schema(type_tag<Pending>) {
    return record<Pending>("Pending", field("request_id", &Pending::request_id),
                           field("source", &Pending::source, defaulted),
                           field("description", &Pending::description, optional | may_end_array));
}

TEST(JsonRecord, ArrayForm) {
    // The text names the total of 3 elements even though 2 are enough. The number of elements
    // given is the position of the first member that could not be filled: ["1"] stops at name,
    // which has one member before it. A surplus element is reported at its own first character,
    // column 14.
    const Case org_cases[] = {
        {R"(["1","n","l"])", R"(ok {"id":"1","name":"n","logo_url":"l"})"},
        {R"(["1","n",null])", R"(ok {"id":"1","name":"n","logo_url":null})"},
        {R"(["1","n"])", R"(ok {"id":"1","name":"n","logo_url":null})"},
        {R"(["1"])", "invalid length 1, expected struct Org with 3 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct Org with 3 elements at line 1 column 2"},
        {R"(["1","n","l","x"])", "trailing characters at line 1 column 14"},
        {R"(["1",2])", "invalid type: integer `2`, expected a string at line 1 column 6"},
    };
    for (const auto& c : org_cases) EXPECT_EQ(reread<Org>(c.text), c.result) << c.text;

    // Members left off take their defaults, an empty string and null. An empty array still fails
    // because request_id has no default.
    const Case pending_cases[] = {
        {R"(["r"])", R"(ok {"request_id":"r","source":"","description":null})"},
        {R"(["r","s"])", R"(ok {"request_id":"r","source":"s","description":null})"},
        {R"([])", "invalid length 0, expected struct Pending with 3 elements at line 1 column 2"},
    };
    for (const auto& c : pending_cases) EXPECT_EQ(reread<Pending>(c.text), c.result) << c.text;

    // A required member counts the members before it, however many elements came.
    const Case exchange_cases[] = {
        {R"([["1","n"],[],null,"c"])", R"(ok {"org":{"id":"1","name":"n","logo_url":null},"others":[],"parent":null,"credential":"c"})"},
        {R"([["1","n"],[]])", "invalid length 2, expected struct Exchange with 4 elements at line 1 column 14"},
    };
    // In the short row the 2 belongs to parent, with org and others before it; had parent been
    // allowed to end the array, credential would have been reported with 3.
    for (const auto& c : exchange_cases) EXPECT_EQ(reread<Exchange>(c.text), c.result) << c.text;
}

struct Settings {
    std::string url;
};
// Turns off reading from an array for this record; a sequence is then a plain type error, reported
// at its closing bracket, and the object form is unaffected.
constexpr auto json_schema(type_tag<Settings>) {
    return record<Settings>("Settings", field("url", &Settings::url)).without_array_form();
}

TEST(JsonRecord, ArrayFormCanBeRefused) {
    EXPECT_EQ(reread<Settings>(R"(["u"])"), "invalid type: sequence, expected struct Settings at line 1 column 5");
    EXPECT_EQ(reread<Settings>(R"({"url":"u"})"), R"(ok {"url":"u"})");
}

TEST(JsonRecord, BareListPayloadAndOptionalTopLevel) {
    // A list can be a complete payload without a record around it, and an empty one is written as
    // [] and not as null.
    const std::vector<Org> list{{"1", "a", std::nullopt}};
    EXPECT_EQ(to_json(list), R"([{"id":"1","name":"a","logo_url":null}])");
    EXPECT_EQ(to_json(std::vector<Org>{}), "[]");
    auto none = from_json<std::optional<Org>>("null");
    // There are two layers to look at: the first check asks whether the read succeeded, the next
    // whether the optional inside holds an Org. null is a success with an empty optional.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

struct Pointer {
    float x = 0;
    float y = 0;
};
constexpr auto json_schema(type_tag<Pointer>) {
    return record<Pointer>("Pointer", field("x", &Pointer::x), field("y", &Pointer::y));
}

TEST(JsonRecord, NonFiniteRealsAreFlagged) {
    const Pointer inf{std::numeric_limits<float>::infinity(), 0.5f};
    // The check goes through the schema's fields and, two lines down, into the elements of a
    // vector, where one bad element after a good one is enough.
    EXPECT_TRUE(has_non_finite(inf));
    EXPECT_FALSE(has_non_finite(Pointer{0.25f, 0.5f}));
    EXPECT_TRUE(has_non_finite(std::vector<Pointer>{{}, inf}));
    // The finite y beside it keeps its value; just the infinite member turns into null.
    EXPECT_EQ(to_json(inf), R"({"x":null,"y":0.5})");
    // What was written cannot be read back: null is no f32.
    EXPECT_EQ(reread<Pointer>(to_json(inf)), "invalid type: null, expected f32 at line 1 column 9");
    // A magnitude beyond f32 reads as infinity and is written on as null.
    auto big = from_json<Pointer>(R"({"x":1e39,"y":1})");
    // Guards the dereferences that follow. 1e39 fits a double but not an f32, and the overflow is
    // not a read error, so callers have to ask has_non_finite.
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::isinf(big->x));
    EXPECT_TRUE(has_non_finite(*big));

    std::string out;
    Writer w(out);
    // The writer notes a non-finite value while writing, so a caller that writes anyway can ask
    // afterwards instead of walking the value a second time.
    write_value(w, inf);
    EXPECT_TRUE(w.wrote_non_finite());
}

}  // namespace
}  // namespace ov::proto
