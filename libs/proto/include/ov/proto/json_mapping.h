// The field mapping: records, tagged and unit-only enumerations read and
// written through their tables (json_schema.h). Included through json.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ov/proto/base64.h"
#include "ov/proto/json_codec.h"

namespace ov::proto {
namespace detail {

// ---- variants ------------------------------------------------------------------

template <class... A>
std::variant<A...> variant_base_helper(const std::variant<A...>*);
// Overload resolution converts the T pointer to its std::variant base and deduces the alternatives
// from it. This is needed because std::variant_size and std::variant_alternative do not accept a
// class derived from a variant. The null pointer is never used, since decltype does not evaluate
// the call.
template <class T>
using variant_base_t = decltype(variant_base_helper(static_cast<const T*>(nullptr)));

// ---- fields ----------------------------------------------------------------------

template <class T>
inline constexpr std::size_t field_count_v = std::remove_cvref_t<decltype(schema_v<T>.fields)>::size;

// Returns a reference into the static table, so a field's name, member pointer and options stay
// usable at compile time.
template <class T, std::size_t I>
constexpr const auto& field_at() {
    return field_slot<I>(schema_v<T>.fields);
}

template <class T, std::size_t I>
using member_t = typename std::remove_cvref_t<decltype(field_at<T, I>())>::member_type;

// Settles what the table left automatic: a std::optional member becomes optional, another one
// required. An explicit choice must suit the member type or compilation stops. Code after this
// never sees automatic and may rely on every kind but required and defaulted meaning a
// std::optional member.
template <class T, std::size_t I>
constexpr Presence presence_at() {
    using M = member_t<T, I>;
    constexpr Presence p = field_at<T, I>().opts.presence;
    if constexpr (p == Presence::automatic) {
        return is_optional<M>::value ? Presence::optional : Presence::required;
    } else {
        if constexpr (p == Presence::optional || p == Presence::omit_empty || p == Presence::key_required)
            static_assert(is_optional<M>::value, "this presence kind needs a std::optional member");
        if constexpr (p == Presence::required || p == Presence::defaulted)
            static_assert(!is_optional<M>::value, "a std::optional member is optional, omit_empty or key_required");
        return p;
    }
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> make_field_names(std::index_sequence<I...>) {
    return {field_at<T, I>().name...};
}
template <class T>
inline constexpr auto field_names_v = make_field_names<T>(std::make_index_sequence<field_count_v<T>>{});

template <class T, std::size_t... I>
constexpr std::uint64_t make_required_mask(std::index_sequence<I...>) {
    return (std::uint64_t{0} | ... |
            ((presence_at<T, I>() == Presence::required || presence_at<T, I>() == Presence::key_required)
                 ? std::uint64_t{1} << I
                 : 0));
}
template <class T>
inline constexpr std::uint64_t required_mask_v = make_required_mask<T>(std::make_index_sequence<field_count_v<T>>{});

// Marks the fields that a short array may lack. A plain optional is not among them unless it has
// may_end_array. For MonitorInfo only available_modes (3) is marked, which gives 8.
template <class T, std::size_t... I>
constexpr std::uint64_t make_may_end_mask(std::index_sequence<I...>) {
    return (std::uint64_t{0} | ... |
            ((presence_at<T, I>() == Presence::defaulted || field_at<T, I>().opts.may_end_array)
                 ? std::uint64_t{1} << I
                 : 0));
}
template <class T>
inline constexpr std::uint64_t may_end_mask_v = make_may_end_mask<T>(std::make_index_sequence<field_count_v<T>>{});

// A member value in the JSON form its field asks for.
template <BytesForm F, class M>
bool read_member(Reader& r, M& m) {
    // The array form means no special treatment: the member's own codec reads it, whatever its
    // type.
    if constexpr (F == BytesForm::array) {
        return Codec<M>::read(r, m);
    } else {
        static_assert(std::is_same_v<M, std::vector<std::uint8_t>>, "a base64 field holds std::vector<std::uint8_t>");
        std::string_view text;
        if (!r.read_string_view(text, "a string")) return false;
        std::string error;
        // Decodes straight into the member. The two base64 forms differ only here, in the decoder
        // chosen; writing treats them alike.
        const bool ok = F == BytesForm::ipc_base64 ? base64_decode_into(text, m, error)
                                                   : session_base64_decode_into(text, m, error);
        return ok || r.fail(std::move(error));
    }
}

// Reserves the padded base64 length plus some room before encoding: 10 bytes need (10 + 2) / 3 * 4
// = 16 characters, and 64 more are added for what follows.
template <BytesForm F, class M>
void write_member(Writer& w, const M& m) {
    if constexpr (F == BytesForm::array) {
        Codec<M>::write(w, m);
    } else {
        static_assert(std::is_same_v<M, std::vector<std::uint8_t>>, "a base64 field holds std::vector<std::uint8_t>");
        // Room for the quotes and the rest of a small message too: a large
        // payload should not be copied again by the next append.
        w.out().reserve(w.out().size() + (m.size() + 2) / 3 * 4 + 64);
        // Written raw, as base64 text has no character that JSON must escape.
        w.raw('"');
        base64_encode_append(m, w.out());
        w.raw('"');
    }
}

template <class T, std::size_t I>
bool read_field(Reader& r, T& out) {
    constexpr auto& f = field_at<T, I>();
    constexpr Presence p = presence_at<T, I>();
    auto& m = out.*(f.member);
    // No null test here: a null goes on to the member's codec, which decides. The other kinds are
    // all std::optional members, where null means empty.
    if constexpr (p == Presence::required || p == Presence::defaulted) {
        return read_member<f.opts.bytes>(r, m);
    } else {
        bool was_null;
        if (!r.try_null(was_null)) return false;
        if (was_null) {
            m.reset();
            return true;
        }
        // emplace gives the codec a fresh value rather than one left from before.
        return read_member<f.opts.bytes>(r, m.emplace());
    }
}

// Turns a field index found at run time into the read_field made for it; all of them share this
// signature.
template <class T>
using FieldReader = bool (*)(Reader&, T&);

template <class T, std::size_t... I>
constexpr std::array<FieldReader<T>, sizeof...(I)> make_field_readers(std::index_sequence<I...>) {
    return {&read_field<T, I>...};
}
template <class T>
inline constexpr auto field_readers_v = make_field_readers<T>(std::make_index_sequence<field_count_v<T>>{});

// ',"name":' for field I of T.
template <class T, std::size_t I>
inline constexpr auto key_text_v = [] {
    constexpr std::string_view name = field_at<T, I>().name;
    // The 4 extra characters are the comma, two quotes and the colon: width takes 5 + 4 = 9. The
    // name is copied without escaping, so a table name must not contain a quote, a backslash or a
    // control character.
    FixedText<name.size() + 4> t;
    t.add(',');
    t.add('"');
    t.add(name);
    t.add("\":");
    return t;
}();

template <class T, std::size_t I>
void write_field(Writer& w, const T& v, bool& first) {
    constexpr auto& f = field_at<T, I>();
    constexpr Presence p = presence_at<T, I>();
    const auto& m = v.*(f.member);
    if constexpr (p == Presence::omit_empty) {
        // Returns before first is touched, so if the opening field is left out the next one still
        // goes without a comma.
        if (!m) return;
    }
    constexpr std::string_view key = key_text_v<T, I>.view();
    // The stored text starts with a comma; the first key of an object skips that one character.
    w.raw(first ? key.substr(1) : key);
    first = false;
    if constexpr (p == Presence::required || p == Presence::defaulted) {
        write_member<f.opts.bytes>(w, m);
    } else {
        if (m)
            write_member<f.opts.bytes>(w, *m);
        else
            w.null();
    }
}

// Pass first as true right after an opening brace, and as false when a tag already stands in the
// object, so that the first field brings its comma. The fold runs in declaration order and shares
// first among all fields.
template <class T>
void write_fields(Writer& w, const T& v, bool first) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (write_field<T, I>(w, v, first), ...);
    }(std::make_index_sequence<field_count_v<T>>{});
}

template <class T>
bool fields_non_finite(const T& v) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Stops at the first field that reports a NaN or infinity; a record without fields gives
        // false.
        return (false || ... || Codec<member_t<T, I>>::non_finite(v.*(field_at<T, I>().member)));
    }(std::make_index_sequence<field_count_v<T>>{});
}

// ---- record reading ------------------------------------------------------------

// What the object being read does with the key of an enclosing tag.
enum class TagMode : std::uint8_t {
    none,      // a plain record: no tag
    consumed,  // the tag was the first key and is read; meeting it again is a duplicate
    skip,      // the tag was found by a look-ahead; skip it where it stands
};

// Reads the keys of an object whose "{" is consumed, up to and including "}".
template <class T>
bool read_fields(Reader& r, T& out, bool first, std::string_view tag, TagMode mode) {
    constexpr auto& names = field_names_v<T>;
    // One bit per field already met; it serves both the duplicate test and the final check for
    // missing fields.
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    bool more;
    std::string_view key;
    for (;;) {
        if (!r.next_key(first, more, key)) return false;
        if (!more) break;
        const int idx = find_field(names, key, hint);
        // Keys outside the table are skipped with their values. In skip mode the tag is passed
        // over here like any unknown key, while in consumed mode a second tag is an error.
        if (idx < 0) {
            if (mode == TagMode::consumed && key == tag) return r.fail(duplicate_field(tag));
            if (!r.skip_value()) return false;
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << idx;
        // Tested before the value is read, so a repeated key cannot overwrite the first value.
        if (seen & bit) return r.fail(duplicate_field(names[static_cast<std::size_t>(idx)]));
        seen |= bit;
        // May become names.size() after the last field; find_field allows for that.
        hint = static_cast<std::size_t>(idx) + 1;
        if (!field_readers_v<T>[static_cast<std::size_t>(idx)](r, out)) return false;
    }
    constexpr std::uint64_t required = required_mask_v<T>;
    // One comparison settles the normal case. Only on failure does the loop look for the first
    // missing field in declaration order: with required 17 and seen 1, bit 4 is absent and
    // MonitorInfo reports png.
    if ((seen & required) != required) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if ((required >> i & 1) && !(seen >> i & 1)) return r.fail(missing_field(names[i]));
    }
    return true;
}

// The array form: the field values in declaration order.
template <class T>
bool read_fields_array(Reader& r, T& out) {
    constexpr std::size_t n = field_count_v<T>;
    bool first = true;
    bool more;
    for (std::size_t i = 0; i < n; ++i) {
        if (!r.next_element(first, more)) return false;
        if (!more) {
            // All fields from i on are absent, and each must be allowed to be. The length reported
            // is the index of the first that is not: a MonitorInfo array of three values passes
            // available_modes (3) and fails at png with 4. Allowed fields keep the value they had
            // in out.
            for (std::size_t j = i; j < n; ++j) {
                if (!(may_end_mask_v<T> >> j & 1)) {
                    return r.fail(invalid_length(
                        j, concat(concat("struct ", schema_v<T>.name),
                                  concat(concat(" with ", std::to_string(n)), " elements"))));
                }
            }
            return true;
        }
        if (!field_readers_v<T>[i](r, out)) return false;
    }
    // All fields are read, so the array must close here; a further element is an error rather than
    // being ignored.
    if (!r.next_element(first, more)) return false;
    if (more) return r.fail_at(r.offset(), "trailing characters");
    return true;
}

// Chooses the object or array form by looking at the next value without consuming it. The array
// branch is compiled only if the table allows that form; otherwise an array gets the same type
// error as any other wrong value.
template <class T>
bool read_record(Reader& r, T& out) {
    ValueKind kind;
    if (!r.peek(kind)) return false;
    if (kind == ValueKind::object) return r.begin_object({}) && read_fields(r, out, true, {}, TagMode::none);
    if constexpr (schema_v<T>.array_form) {
        if (kind == ValueKind::array) return r.begin_array({}) && read_fields_array(r, out);
    }
    return r.fail_invalid_type(concat("struct ", schema_v<T>.name));
}

// ---- tagged enumerations ---------------------------------------------------------

template <class T>
using AlternativeReader = bool (*)(Reader&, T&, bool, TagMode);

template <class T, std::size_t I>
bool read_alternative(Reader& r, T& out, bool first, TagMode mode) {
    using Base = variant_base_t<T>;
    using A = std::variant_alternative_t<I, Base>;
    static_assert(schema_kind_v<A> == 1, "each alternative of a tagged enumeration is a record");
    // The cast reaches the std::variant base when T is a class derived from one. emplace destroys
    // the previous alternative and value-initialises the new one, so defaulted fields start from
    // their defaults.
    A& a = static_cast<Base&>(out).template emplace<I>();
    return read_fields(r, a, first, schema_v<T>.tag, mode);
}

template <class T, std::size_t... I>
constexpr std::array<AlternativeReader<T>, sizeof...(I)> make_alternative_readers(std::index_sequence<I...>) {
    return {&read_alternative<T, I>...};
}

// Sets idx to the alternative named by the tag value. An unlisted name selects the catch-all if
// the table has one and is an error otherwise.
template <class T>
bool read_variant_name(Reader& r, int& idx) {
    constexpr auto& s = schema_v<T>;
    std::string_view name;
    if (!r.read_string_view(name, "variant identifier")) return false;
    idx = find_name(s.names, name);
    if (idx >= 0) return true;
    if (s.catch_all >= 0) {
        idx = s.catch_all;
        return true;
    }
    return r.fail(unknown_variant(name, s.names));
}

// Reads in one pass if the tag is the first key. Otherwise it scans the whole object for the tag,
// goes back and reads the fields. For an object with id "2" followed by kind "set_monitor", the
// scan skips id, finds index 1 and reaches the end; the second pass reads id and skips kind.
template <class T>
bool read_tagged(Reader& r, T& out) {
    constexpr auto& s = schema_v<T>;
    using Base = variant_base_t<T>;
    // The index of a name is used as the variant index, so both lists must have the same length
    // and the same order.
    static_assert(std::variant_size_v<Base> == s.names.size(), "one name per alternative");
    static_assert(s.catch_all != kBadCatchAll, "the catch-all must be one of the names");
    static constexpr auto readers = make_alternative_readers<T>(std::make_index_sequence<s.names.size()>{});

    ValueKind kind;
    if (!r.peek(kind)) return false;
    if (kind != ValueKind::object) return r.fail_invalid_type(concat("internally tagged enum ", s.name));
    if (!r.begin_object({})) return false;
    // Taken just after the brace and before any key, so that a reset allows the fields to be read
    // from the start.
    const Reader::Mark body = r.mark();
    bool first = true;
    bool more;
    std::string_view key;
    if (!r.next_key(first, more, key)) return false;
    if (!more) return r.fail(missing_field(s.tag));
    int idx = -1;
    if (key == s.tag) {
        if (!read_variant_name<T>(r, idx)) return false;
        // A key has been read already, so first is false, and a second tag has to be caught by
        // read_fields.
        return readers[static_cast<std::size_t>(idx)](r, out, false, TagMode::consumed);
    }
    // The tag stands later: find it, then read the fields from the start.
    for (;;) {
        if (key == s.tag) {
            // A repeated tag is refused during this scan, which is why the second pass may skip
            // the tag without checking.
            if (idx >= 0) return r.fail(duplicate_field(s.tag));
            if (!read_variant_name<T>(r, idx)) return false;
        } else if (!r.skip_value()) {
            return false;
        }
        if (!r.next_key(first, more, key)) return false;
        if (!more) break;
    }
    if (idx < 0) return r.fail(missing_field(s.tag));
    r.reset(body);
    // The reader is back before the first key, so first must be true again although this
    // function's own flag has moved on.
    return readers[static_cast<std::size_t>(idx)](r, out, true, TagMode::skip);
}

// '{"kind":"name"' for alternative I of T.
template <class T, std::size_t I>
inline constexpr auto tag_text_v = [] {
    constexpr std::string_view tag = schema_v<T>.tag;
    constexpr std::string_view name = schema_v<T>.names[I];
    // The 6 extra characters are the brace, four quotes and the colon: kind with reboot takes 4 +
    // 6 + 6 = 16. Tag and name are copied unescaped, as field names are.
    FixedText<tag.size() + name.size() + 6> t;
    t.add("{\"");
    t.add(tag);
    t.add("\":\"");
    t.add(name);
    t.add('"');
    return t;
}();

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> make_tag_texts(std::index_sequence<I...>) {
    // The views point into the static tag_text_v constants, so the table stays valid for the whole
    // run.
    return {tag_text_v<T, I>.view()...};
}

template <class T>
void write_tagged(Writer& w, const T& v) {
    constexpr auto& s = schema_v<T>;
    using Base = variant_base_t<T>;
    static constexpr auto texts = make_tag_texts<T>(std::make_index_sequence<s.names.size()>{});
    const Base& base = static_cast<const Base&>(v);
    // The text already holds the opening brace and the tag. The variant must hold an alternative,
    // since the index of a valueless one lies outside the table.
    w.raw(texts[base.index()]);
    // Passing false gives the first field its comma after the tag. An alternative without fields
    // adds nothing, leaving just the tag in the object.
    std::visit([&](const auto& alt) { write_fields(w, alt, false); }, base);
    w.raw('}');
}

// ---- unit-only enumerations -----------------------------------------------------

template <class E>
bool read_unit_enum(Reader& r, E& out) {
    constexpr auto& s = schema_v<E>;
    static_assert(s.catch_all != kBadCatchAll, "the catch-all must be one of the names");
    ValueKind kind;
    if (!r.peek(kind)) return false;
    // Checked before reading so that the error can name the expected form, which is worded
    // differently for an object than for other kinds.
    if (kind != ValueKind::string) return r.fail_invalid_type(kind == ValueKind::object ? "a string" : "string or map");
    std::string_view name;
    if (!r.read_string_view(name)) return false;
    int idx = find_name(s.names, name);
    if (idx < 0) {
        if (s.catch_all < 0) return r.fail(unknown_variant(name, s.names));
        idx = s.catch_all;
    }
    // The position in the table is the enumerator's value, so enumerators must run from 0 in the
    // order of the names: "medium" is at 1 and becomes Quality::medium.
    out = static_cast<E>(idx);
    return true;
}

template <class E>
void write_unit_enum(Writer& w, E v) {
    constexpr auto& s = schema_v<E>;
    auto idx = static_cast<std::size_t>(v);
    // A value outside the table is written as the catch-all, or as the first name if there is
    // none: 7 as a Quality gives "low", 9 as a MouseButton gives "unknown". A negative value turns
    // into a huge index and is caught here too.
    if (idx >= s.names.size()) idx = s.catch_all >= 0 ? static_cast<std::size_t>(s.catch_all) : 0;
    w.raw('"');
    w.raw(s.names[idx]);
    w.raw('"');
}
}  // namespace detail

// Every type with a json_schema (and field-less structs, as empty records).
template <class T>
struct Codec<T, std::enable_if_t<detail::HasSchema<T> || detail::ImplicitEmptyRecord<T>>> {
    static constexpr int kKind = detail::schema_kind_v<T>;
    static_assert(kKind != 0, "json_schema must return record(), tagged(), unit_enum() or custom()");

    static void write(Writer& w, const T& v) {
        if constexpr (kKind == 1) {
            // Records get their braces here, whereas write_tagged writes its own because the
            // opening brace is part of the tag text.
            w.raw('{');
            detail::write_fields(w, v, true);
            w.raw('}');
        } else if constexpr (kKind == 2) {
            detail::write_tagged(w, v);
        } else if constexpr (kKind == 3) {
            detail::write_unit_enum(w, v);
        } else {
            detail::schema_v<T>.write(w, v);
        }
    }
    static bool read(Reader& r, T& v) {
        if constexpr (kKind == 1)
            return detail::read_record(r, v);
        else if constexpr (kKind == 2)
            return detail::read_tagged(r, v);
        else if constexpr (kKind == 3)
            return detail::read_unit_enum(r, v);
        else
            return detail::schema_v<T>.read(r, v);
    }
    static bool non_finite(const T& v) {
        if constexpr (kKind == 1) {
            return detail::fields_non_finite(v);
        } else if constexpr (kKind == 2) {
            using Base = detail::variant_base_t<T>;
            // Checks the fields of the current alternative only; the tag is text and cannot hold a
            // real.
            return std::visit([](const auto& alt) { return detail::fields_non_finite(alt); },
                              static_cast<const Base&>(v));
        } else if constexpr (kKind == 3) {
            return false;
        } else {
            // A custom table may leave this function null, and its type then counts as finite. The
            // pointer is a compile-time constant, so the choice costs nothing at run time.
            constexpr auto fn = detail::schema_v<T>.non_finite;
            if constexpr (fn == nullptr)
                return false;
            else
                return fn(v);
        }
    }
};

}  // namespace ov::proto
