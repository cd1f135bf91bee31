// JSON form of every message type: one reader and one writer, driven by a
// declarative table per type. No message type writes JSON by hand.
//
// ---- Usage --------------------------------------------------------------------
//
//     #include "ov/proto/json.h"
//
//     namespace ov::proto {
//
//     // A record: one key per field, in declaration order.
//     struct DisplayMode {
//         std::uint32_t width = 0;
//         std::uint32_t height = 0;
//     };
//     struct MonitorInfo {
//         std::string id;
//         std::optional<std::string> label;          // written as null when empty
//         std::optional<std::string> note;           // left out when empty
//         std::vector<DisplayMode> available_modes;  // absent reads as empty
//         std::vector<std::uint8_t> png;             // base64 (IPC codec)
//     };
//     constexpr auto json_schema(type_tag<DisplayMode>) {
//         return record<DisplayMode>("DisplayMode",
//                                    field("width", &DisplayMode::width),
//                                    field("height", &DisplayMode::height));
//     }
//     constexpr auto json_schema(type_tag<MonitorInfo>) {
//         return record<MonitorInfo>("MonitorInfo",
//                                    field("id", &MonitorInfo::id),
//                                    field("label", &MonitorInfo::label),
//                                    field("note", &MonitorInfo::note, omit_empty),
//                                    field("available_modes", &MonitorInfo::available_modes, defaulted),
//                                    field("png", &MonitorInfo::png, ipc_base64));
//     }
//
//     // A unit-only enumeration: values 0..N-1 in the order of the names.
//     enum class Quality { low, medium, high };
//     constexpr auto json_schema(type_tag<Quality>) {
//         return unit_enum<Quality>("Quality", {"low", "medium", "high"});  // strict
//     }
//     enum class MouseButton { left, right, unknown };
//     constexpr auto json_schema(type_tag<MouseButton>) {
//         return unit_enum<MouseButton>("MouseButton", {"left", "right", "unknown"}, "unknown");
//     }
//
//     // A tagged enumeration: a std::variant of records (or a class derived
//     // from one, which gives the enumeration a name of its own), one written
//     // name per alternative, the tag key, optionally a catch-all alternative.
//     // Field-less alternatives are empty structs and need no table.
//     struct SetQuality { Quality quality = Quality::low; };
//     struct SetMonitor { std::string id; };
//     struct Reboot {};
//     struct UnknownCmd {};
//     struct HostControlCmd : std::variant<SetQuality, SetMonitor, Reboot, UnknownCmd> {
//         using variant::variant;
//     };
//     constexpr auto json_schema(type_tag<SetQuality>) {
//         return record<SetQuality>("SetQuality", field("quality", &SetQuality::quality));
//     }
//     constexpr auto json_schema(type_tag<SetMonitor>) {
//         return record<SetMonitor>("SetMonitor", field("id", &SetMonitor::id));
//     }
//     constexpr auto json_schema(type_tag<HostControlCmd>) {
//         return tagged<HostControlCmd>("HostControlCmd", "kind",
//                                       {"set_quality", "set_monitor", "reboot", "unknown"},
//                                       "unknown");
//     }
//
//     }  // namespace ov::proto
//
//     std::string text = ov::proto::to_json(ov::proto::HostControlCmd{SetMonitor{"2"}});
//     // {"kind":"set_monitor","id":"2"}
//     ov::Result<HostControlCmd> cmd = ov::proto::from_json<HostControlCmd>(text);
//     // from_json<HostControlCmd>(R"({"kind":"set_monitor"})") fails with
//     // cause "missing field `id` at line 1 column 22"
//
// The json_schema function is found by argument-dependent lookup, so it lives
// in the namespace of its type (any namespace works) and must be visible
// where to_json/from_json are instantiated: declare it right after the type.
//
// Supported member types: bool, the integer widths (u8, u16, u32, u64, i64 and
// the other fixed widths), float (f32), double (f64), std::string,
// std::vector<T> (a JSON array), std::array<std::uint8_t, N> (exactly N
// numbers), std::optional<T>, SessionCode, byte sequences
// (std::vector<std::uint8_t>: a number array by default, or `ipc_base64` /
// `session_base64`), and every type with a json_schema.
//
// Presence of a field (json_schema.h): plain members are required;
// std::optional members are written as null and read absent or null as
// nothing; `omit_empty` leaves an empty optional out; `defaulted` keeps the
// member's default when the key is absent (null refused); `key_required`
// needs the key but takes null as nothing; `may_end_array` lets the array form
// of a record stop before the member. Options combine with "|".
//
// Reading rules: keys in any order, unknown keys ignored at every level, a
// known key twice fails, the tag key may stand anywhere in a tagged object,
// records also read from a JSON array of their field values in order (tagged
// enumerations do not; a record declared with .without_array_form() does
// not either), and after the top-level value only white space may
// follow. Error texts follow serde's wording and end with " at line L column
// C" (see json_reader.h for where the position stands).
//
// Values are read into freshly value-initialised objects: a defaulted field
// keeps whatever its type's default member initialiser gives it.
//
// Entry points (end of this file): to_json, append_json (into a buffer that
// already holds, say, a frame header), from_json on text or bytes, and
// has_non_finite, which tells a router that a message would carry a null in
// place of a real and could not be read back.
//
// Custom codecs: where a table cannot say it (a UUID held as 16 bytes, a
// date-time), json_schema returns custom<T>(write, read). `read` drives the
// Reader (json_reader.h) and reports a bad value with r.fail("text"), which
// gets the position of the value just read; `write` appends one value
// through the Writer. read_value / write_value handle nested values of any
// supported type. SessionCode (session_code.cpp) is an example.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ov/base/error.h"
#include "ov/proto/json_codec.h"
#include "ov/proto/json_mapping.h"
#include "ov/proto/json_reader.h"
#include "ov/proto/json_schema.h"
#include "ov/proto/json_writer.h"
#include "ov/proto/session_code.h"

namespace ov::proto {

// ---- entry points ---------------------------------------------------------------

// Appends the compact JSON text of `value` to `out` (a framing layer can
// reserve its header first).
template <class T>
void append_json(std::string& out, const T& value) {
    Writer w(out);
    write_value(w, value);
}

template <class T>
std::string to_json(const T& value) {
    std::string out;
    out.reserve(128);  // most messages fit; saves the first few regrowths
    append_json(out, value);
    return out;
}

// Reads one document: exactly one value, then nothing but white space. The
// error's cause is the reader's text with its " at line L column C" suffix.
template <class T>
Result<T> from_json(std::string_view text) {
    Reader r(text);
    Result<T> value{std::in_place};
    if (read_value(r, *value) && r.finish()) return value;
    return fail(r.error_text());
}

template <class T>
Result<T> from_json(std::span<const std::uint8_t> bytes) {
    return from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The written name of the alternative that a tagged enumeration holds, or of
// a unit-only enumeration's value (for results and logs that name them).
template <class T>
std::string_view written_name(const T& value) {
    constexpr auto& s = detail::schema_v<T>;
    if constexpr (detail::schema_kind_v<T> == 2) {
        return s.names[static_cast<const detail::variant_base_t<T>&>(value).index()];
    } else {
        static_assert(detail::schema_kind_v<T> == 3, "written_name takes a tagged or unit-only enumeration");
        const auto idx = static_cast<std::size_t>(value);
        return idx < s.names.size() ? s.names[idx] : std::string_view{};
    }
}

// Whether writing `value` would put a null where a real belongs (a NaN or an
// infinity). No reader accepts such a message, so a router drops it instead.
template <class T>
bool has_non_finite(const T& value) {
    return Codec<T>::non_finite(value);
}

}  // namespace ov::proto
