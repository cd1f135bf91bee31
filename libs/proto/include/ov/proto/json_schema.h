// Declarative JSON forms of the message types: field tables for records, name
// tables for enumerations, and a hook for the rare type that needs its own
// code. The reader and writer that use them are in json.h; this header is kept
// light so that message headers can declare their forms without pulling in
// the whole machinery.
//
// A type gets its form from a constexpr function found by argument-dependent
// lookup in the type's own namespace:
//
//     constexpr auto json_schema(ov::proto::type_tag<MyType>) { return ...; }
//
// returning one of record<T>(...), tagged<T>(...), unit_enum<T>(...) or
// custom<T>(...). See json.h for a worked example.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ov/base/error.h"

namespace ov::proto {

class Reader;
class Writer;

// The entry points that do the work of to_json and from_json (defined in
// json.h). A message type that many files read or write has them compiled
// once: its header says OV_PROTO_JSON_EXTERN(Type) at global scope, and one
// source of its module, which includes json.h, OV_PROTO_JSON_INSTANTIATE(Type).
template <class T>
void append_json(std::string& out, const T& value);
template <class T>
Result<T> from_json(std::string_view text);

#define OV_PROTO_JSON_EXTERN(T)                                                   \
    extern template void ov::proto::append_json<T>(std::string&, const T&);     \
    extern template ov::Result<T> ov::proto::from_json<T>(std::string_view)
#define OV_PROTO_JSON_INSTANTIATE(T)                                              \
    template void ov::proto::append_json<T>(std::string&, const T&);            \
    template ov::Result<T> ov::proto::from_json<T>(std::string_view)

template <class T>
struct type_tag {
    using type = T;
};

// ---- field options ----------------------------------------------------------

enum class Presence : std::uint8_t {
    automatic,     // required for plain members, `optional` for std::optional members
    required,      // must be present, null refused
    optional,      // std::optional: written as null when empty; absent or null read as nothing
    omit_empty,    // std::optional: left out when empty; absent or null read as nothing
    defaulted,     // absent keeps the member's default; null refused; always written
    key_required,  // std::optional: the key must be present; null reads as nothing
};

// The three JSON forms of a byte sequence (std::vector<std::uint8_t>).
enum class BytesForm : std::uint8_t {
    array,           // a JSON array of numbers 0..255 (the default)
    ipc_base64,      // base64 text, lenient IPC codec (base64_decode)
    session_base64,  // base64 text, strict session byte adapter
};

struct FieldOptions {
    Presence presence = Presence::automatic;
    // In the array form of a record the array may stop before this member
    // (defaulted members always may).
    bool may_end_array = false;
    BytesForm bytes = BytesForm::array;
};

constexpr FieldOptions operator|(FieldOptions a, FieldOptions b) {
    return {a.presence != Presence::automatic ? a.presence : b.presence,
            a.may_end_array || b.may_end_array,
            a.bytes != BytesForm::array ? a.bytes : b.bytes};
}

inline constexpr FieldOptions required{Presence::required};
inline constexpr FieldOptions optional{Presence::optional};
inline constexpr FieldOptions omit_empty{Presence::omit_empty};
inline constexpr FieldOptions defaulted{Presence::defaulted};
inline constexpr FieldOptions key_required{Presence::key_required};
inline constexpr FieldOptions may_end_array{Presence::automatic, true};
inline constexpr FieldOptions ipc_base64{Presence::automatic, false, BytesForm::ipc_base64};
inline constexpr FieldOptions session_base64{Presence::automatic, false, BytesForm::session_base64};

// ---- records ------------------------------------------------------------------

template <class Owner, class M>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    std::string_view name;
    M Owner::*member;
    FieldOptions opts;
};

// One member of a record: its JSON key, the data member, its presence kind.
// The key is written as it stands, so it is a plain name (snake_case).
template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member, FieldOptions opts = {}) {
    return {name, member, opts};
}

// The fields of a record, in a tuple of their own: each field in a base
// class, found by its index. Every message header builds its records' schemas
// where it declares them, so whatever holds the fields is instantiated in
// every file that includes a message; a std::tuple cost each such file about
// a second of compile time.
template <std::size_t I, class F>
struct FieldSlot {
    F field;
};

template <class Indices, class... F>
struct FieldTable;

template <std::size_t... I, class... F>
struct FieldTable<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
    static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
using FieldList = FieldTable<std::index_sequence_for<F...>, F...>;

template <std::size_t I, class F>
constexpr const F& field_slot(const FieldSlot<I, F>& slot) {
    return slot.field;
}

template <class T, class... F>
struct RecordSchema {
    using type = T;
    std::string_view name;  // the type name, for "struct {name}" in error texts
    FieldList<F...> fields;
    bool array_form = true;

    // For a document that only ever comes as an object (a file a person or
    // an installer writes): a JSON array then fails as an invalid type.
    constexpr RecordSchema without_array_form() const {
        RecordSchema s = *this;
        s.array_form = false;
        return s;
    }
};

// A record: a JSON object with one key per field in declaration order (also
// read from a JSON array of the field values in order).
template <class T, class... F>
constexpr RecordSchema<T, F...> record(std::string_view name, F... fields) {
    static_assert(sizeof...(F) <= 64, "a record holds at most 64 fields");
    return {name, FieldList<F...>{{fields}...}, true};
}

// ---- enumerations -------------------------------------------------------------

inline constexpr int kNoCatchAll = -1;
// A catch-all name that is none of the variant names (caught at compile time).
inline constexpr int kBadCatchAll = -2;

template <std::size_t N>
constexpr int index_of_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<int>(i);
    return kNoCatchAll;
}

template <class T, std::size_t N>
struct TaggedSchema {
    using type = T;
    std::string_view name;  // for "internally tagged enum {name}"
    std::string_view tag;   // "kind" or "type"
    std::array<std::string_view, N> names;
    int catch_all = kNoCatchAll;
};

template <std::size_t N>
constexpr std::array<std::string_view, N> name_array(const std::string_view (&names)[N]) {
    std::array<std::string_view, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = names[i];
    return a;
}

// A tagged enumeration: T is a std::variant of record types (or a class
// derived from one), `names` the written name of each alternative in order.
// The tag key and the variant name open the object; the alternative's fields
// follow in the same object.
template <class T, std::size_t N>
constexpr TaggedSchema<T, N> tagged(std::string_view name, std::string_view tag,
                                    const std::string_view (&names)[N]) {
    return {name, tag, name_array(names), kNoCatchAll};
}

// The same with a catch-all: any unrecognised name reads as the alternative
// named `catch_all` (which must have no fields); the other keys are ignored.
template <class T, std::size_t N>
constexpr TaggedSchema<T, N> tagged(std::string_view name, std::string_view tag,
                                    const std::string_view (&names)[N], std::string_view catch_all) {
    auto s = TaggedSchema<T, N>{name, tag, name_array(names), kNoCatchAll};
    s.catch_all = index_of_name(s.names, catch_all);
    if (s.catch_all < 0) s.catch_all = kBadCatchAll;
    return s;
}

template <class E, std::size_t N>
struct UnitEnumSchema {
    using type = E;
    std::string_view name;
    std::array<std::string_view, N> names;
    int catch_all = kNoCatchAll;
};

// A unit-only enumeration written as a string: E is an enum whose values are
// 0..N-1 in the order of `names`.
template <class E, std::size_t N>
constexpr UnitEnumSchema<E, N> unit_enum(std::string_view name, const std::string_view (&names)[N]) {
    return {name, name_array(names), kNoCatchAll};
}

template <class E, std::size_t N>
constexpr UnitEnumSchema<E, N> unit_enum(std::string_view name, const std::string_view (&names)[N],
                                         std::string_view catch_all) {
    auto s = UnitEnumSchema<E, N>{name, name_array(names), kNoCatchAll};
    s.catch_all = index_of_name(s.names, catch_all);
    if (s.catch_all < 0) s.catch_all = kBadCatchAll;
    return s;
}

// ---- custom codecs ------------------------------------------------------------

// For a type the tables cannot express. `read` gets the reader positioned
// before the value and must consume exactly one value (or fail through the
// reader); `write` appends exactly one value.
template <class T>
struct CustomSchema {
    using type = T;
    void (*write)(Writer&, const T&);
    bool (*read)(Reader&, T&);
    bool (*non_finite)(const T&) = nullptr;  // whether the value holds a non-finite real
};

template <class T>
constexpr CustomSchema<T> custom(void (*write)(Writer&, const T&), bool (*read)(Reader&, T&),
                                 bool (*non_finite)(const T&) = nullptr) {
    return {write, read, non_finite};
}

}  // namespace ov::proto
