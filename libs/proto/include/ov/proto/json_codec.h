// Codecs of the value types (booleans, integers, reals, strings, optionals,
// lists, fixed arrays) and the declarations that the field mapping shares.
// Included through json.h; see there for the usage guide.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ov/proto/json_reader.h"
#include "ov/proto/json_schema.h"
#include "ov/proto/json_writer.h"

namespace ov::proto {

// Converts C++ values to and from JSON text through one Codec specialization per type, each giving
// write, read and non_finite. write_value and read_value choose the specialization from the static
// type, and the optional, vector and array codecs recurse into the codec of their element. A read
// that returns false has left its error in the shared Reader, so callers just return false in
// turn. The detail part finds a type's json_schema table, sorts it by kind and looks names up in
// it, which the field mapping builds on. The Enable parameter lets a specialization cover a whole
// family of types through enable_if.
template <class T, class Enable = void>
struct Codec;

template <class T>
void write_value(Writer& w, const T& value) {
    Codec<T>::write(w, value);
}
template <class T>
bool read_value(Reader& r, T& value) {
    return Codec<T>::read(r, value);
}

namespace detail {

// Stops ordinary lookup here, so json_schema is found by ADL only.
void json_schema() = delete;

// The argument type_tag<T> makes the namespace of T an associated one, which is how ADL reaches
// the table. The table must be declared before the first test for T, since the answer may not
// change later in the program.
template <class T>
concept HasSchema = requires { json_schema(type_tag<T>{}); };

// Covers the field-less alternatives of a tagged enumeration. A struct with data members but no
// table matches neither concept, so using it stops at the undefined primary Codec instead of
// writing an empty object.
template <class T>
concept ImplicitEmptyRecord = std::is_class_v<T> && std::is_empty_v<T> && !HasSchema<T>;

// Gives an empty struct without a table a field-less record table, so it takes the same path as a
// declared record.
template <class T>
constexpr auto get_schema() {
    if constexpr (HasSchema<T>)
        return json_schema(type_tag<T>{});
    else
        return RecordSchema<T>{"", {}, true};
}

// The table is a compile-time constant with static storage, so references and views into it can be
// used in constant expressions and kept for the whole run.
template <class T>
inline constexpr auto schema_v = get_schema<T>();

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Sorts a table by its type: 1 record, 2 tagged, 3 unit-only, 4 custom. The primary's 0 means
// json_schema returned something else, which the class codec refuses with a static_assert. The
// mapping code branches on these numbers, so keep them in step.
template <class S>
struct schema_kind {
    static constexpr int value = 0;
};
template <class T, class... F>
struct schema_kind<RecordSchema<T, F...>> {
    static constexpr int value = 1;
};
template <class T, std::size_t N>
struct schema_kind<TaggedSchema<T, N>> {
    static constexpr int value = 2;
};
template <class E, std::size_t N>
struct schema_kind<UnitEnumSchema<E, N>> {
    static constexpr int value = 3;
};
template <class T>
struct schema_kind<CustomSchema<T>> {
    static constexpr int value = 4;
};
template <class T>
inline constexpr int schema_kind_v = schema_kind<std::remove_cvref_t<decltype(schema_v<T>)>>::value;

// Depends on a template parameter, so a static_assert on it fires only when its branch is
// instantiated.
template <class>
inline constexpr bool always_false = false;

// Non-template pieces (json_mapping.cpp) keep error-path code out of every
// instantiation.
std::string concat(std::string_view a, std::string_view b);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string invalid_length(std::size_t count, std::string_view expected);
float narrow_to_f32(double v);

// Names are short: an inline byte loop beats a call to memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
    // Comparing the sizes first also keeps the loop's index inside b.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Gives the position in the table, or -1. Callers use that position as field index, variant index
// or enumerator value, so the order of names carries meaning.
inline int find_name(std::span<const std::string_view> names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (same_name(names[i], key)) return static_cast<int>(i);
    return -1;
}

// Writers write keys in declaration order, so the field after the last one
// matched is tried first.
inline int find_field(std::span<const std::string_view> names, std::string_view key, std::size_t hint) {
    // The hint equals names.size() after the last field, hence the bound test. A wrong hint costs
    // only the full scan: with id, label, note and label left out, the hint after id is 1, which
    // misses note, and the scan then finds it at 2.
    if (hint < names.size() && same_name(names[hint], key)) return static_cast<int>(hint);
    return find_name(names, key);
}

// A text built at compile time, for the fixed pieces that writers emit
// ("," "\"name\":" and "{\"kind\":\"name\"") in one append.
template <std::size_t N>
struct FixedText {
    // Holds no terminating zero; size alone marks the end. add does not test for room, but in
    // constant evaluation a write past N fails to compile, so N must be at least the exact length.
    char data[N] = {};
    std::size_t size = 0;
    constexpr void add(char c) { data[size++] = c; }
    constexpr void add(std::string_view s) {
        for (char c : s) add(c);
    }
    // Points into this object, which must therefore outlive the view; the users keep their texts
    // in static constants.
    constexpr std::string_view view() const { return {data, size}; }
};

// Chosen by exact type, not by width: char, or long long where std::int64_t is long, ends in the
// static_assert.
template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else static_assert(always_false<T>, "use a fixed-width integer type");
}
}  // namespace detail

// ---- codecs of the value types ----------------------------------------------------

template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool read(Reader& r, bool& v) { return r.read_bool(v); }
    static bool non_finite(bool) { return false; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view kName = detail::int_name<T>();
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>)
            w.i64(v);
        else
            w.u64(v);
    }
    // Accepts a number only if it fits T exactly, with no wrapping or rounding. For u8, 255 is
    // stored, while 300 and -1 fail as invalid values.
    static bool read(Reader& r, T& v) {
        Number n;
        if (!r.read_number(n, kName)) return false;
        switch (n.kind) {
            case Number::Kind::u64:
                // The maximum is never negative, so casting it to 64 unsigned bits loses nothing
                // and the comparison stays unsigned.
                if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return r.fail_invalid_value(n, kName);
                v = static_cast<T>(n.u);
                return true;
            case Number::Kind::i64:
                if constexpr (std::is_signed_v<T>) {
                    // Only the lower bound is tested, so this branch counts on the i64 kind
                    // carrying negative numbers. For i8, -128 passes and -129 is refused.
                    if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                        v = static_cast<T>(n.i);
                        return true;
                    }
                }
                return r.fail_invalid_value(n, kName);
            // A number classed as real is refused for an integer member whatever its value, with
            // an error that describes what was found.
            case Number::Kind::f64:
                break;
        }
        return r.fail_found(n.describe(), kName);
    }
    static bool non_finite(T) { return false; }
};

template <>
struct Codec<float> {
    static void write(Writer& w, float v) { w.f32(v); }
    static bool read(Reader& r, float& v) {
        Number n;
        if (!r.read_number(n, "f32", true)) return false;
        switch (n.kind) {
            // Integers are accepted for a real and may round: 16777217 becomes 16777216 in a
            // float.
            case Number::Kind::u64: v = static_cast<float>(n.u); break;
            case Number::Kind::i64: v = static_cast<float>(n.i); break;
            case Number::Kind::f64: v = detail::narrow_to_f32(n.f); break;
        }
        return true;
    }
    static bool non_finite(float v) { return !std::isfinite(v); }
};

template <>
struct Codec<double> {
    static void write(Writer& w, double v) { w.f64(v); }
    static bool read(Reader& r, double& v) {
        Number n;
        if (!r.read_number(n, "f64")) return false;
        switch (n.kind) {
            // Whole numbers beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992.
            case Number::Kind::u64: v = static_cast<double>(n.u); break;
            case Number::Kind::i64: v = static_cast<double>(n.i); break;
            case Number::Kind::f64: v = n.f; break;
        }
        return true;
    }
    static bool non_finite(double v) { return !std::isfinite(v); }
};

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static bool read(Reader& r, std::string& v) { return r.read_string(v); }
    static bool non_finite(const std::string&) { return false; }
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
    // Tries null first and only otherwise hands over to the codec of T, so an inner type never
    // sees a null through here.
    static bool read(Reader& r, std::optional<T>& v) {
        bool was_null;
        if (!r.try_null(was_null)) return false;
        if (was_null) {
            v.reset();
            return true;
        }
        // emplace starts from a value-initialised T, so nothing of an earlier value survives. If
        // the inner read fails, the optional is left holding a partly read value.
        return Codec<T>::read(r, v.emplace());
    }
    static bool non_finite(const std::optional<T>& v) { return v && Codec<T>::non_finite(*v); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static void write(Writer& w, const std::vector<T, A>& v) {
        // Bytes go out through the writer's bulk call instead of one codec call per element.
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            w.byte_array(v);
        } else {
            w.raw('[');
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) w.raw(',');
                Codec<T>::write(w, v[i]);
            }
            w.raw(']');
        }
    }
    static bool read(Reader& r, std::vector<T, A>& v) {
        if (!r.begin_array("a sequence")) return false;
        // Drops earlier contents, so reading into a used vector replaces them rather than
        // appending.
        v.clear();
        bool first = true;
        bool more;
        for (;;) {
            if (!r.next_element(first, more)) return false;
            if (!more) return true;
            // Each element is value-initialised in place before it is read, so defaulted fields
            // inside it keep their defaults.
            if (!Codec<T>::read(r, v.emplace_back())) return false;
        }
    }
    static bool non_finite(const std::vector<T, A>& v) {
        // Integers cannot be NaN or infinite, so a large byte payload is not scanned.
        if constexpr (std::is_integral_v<T>) {
            return false;
        } else {
            for (const auto& e : v)
                if (Codec<T>::non_finite(e)) return true;
            return false;
        }
    }
};

// A fixed number of values (X25519 keys, the session code): exactly N.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static void write(Writer& w, const std::array<T, N>& v) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            w.byte_array(v);
        } else {
            w.raw('[');
            for (std::size_t i = 0; i < N; ++i) {
                if (i) w.raw(',');
                Codec<T>::write(w, v[i]);
            }
            w.raw(']');
        }
    }
    static std::string expected() { return "an array of length " + std::to_string(N); }
    static bool read(Reader& r, std::array<T, N>& v) {
        // The kind is looked at before opening the array so that a wrong type can be reported with
        // the expected length.
        ValueKind kind;
        if (!r.peek(kind)) return false;
        if (kind != ValueKind::array) return r.fail_invalid_type(expected());
        if (!r.begin_array({})) return false;
        bool first = true;
        bool more;
        for (std::size_t i = 0; i < N; ++i) {
            if (!r.next_element(first, more)) return false;
            // i equals the number of elements read so far: three numbers for N = 32 report a
            // length of 3.
            if (!more) return r.fail(detail::invalid_length(i, expected()));
            if (!Codec<T>::read(r, v[i])) return false;
        }
        // Surplus elements are skipped but counted, so the error gives the true length: 34 numbers
        // for N = 32 report 34, not 33.
        std::size_t count = N;
        for (;;) {
            if (!r.next_element(first, more)) return false;
            if (!more) break;
            if (!r.skip_value()) return false;
            ++count;
        }
        if (count != N) return r.fail(detail::invalid_length(count, std::to_string(N) + " elements in sequence"));
        return true;
    }
    static bool non_finite(const std::array<T, N>& v) {
        for (const auto& e : v)
            if (Codec<T>::non_finite(e)) return true;
        return false;
    }
};

}  // namespace ov::proto
