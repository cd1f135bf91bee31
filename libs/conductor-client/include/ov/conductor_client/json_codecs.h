// JSON forms of the conductor's value types, for every record (here and in
// the programs) that holds them: a UUID as hyphenated text, a date-time as
// RFC 3339 text, a free-form value passed through as it stands.
#pragma once

#include "ov/conductor_client/date_time.h"
#include "ov/conductor_client/records.h"
#include "ov/conductor_client/uuid.h"
#include "ov/proto/json_schema.h"

namespace ov::proto {
class Reader;
class Writer;
}  // namespace ov::proto

namespace ov::conductor_client {

bool read_uuid(proto::Reader& r, Uuid& out);
void write_uuid(proto::Writer& w, const Uuid& v);
bool read_date_time(proto::Reader& r, DateTime& out);
void write_date_time(proto::Writer& w, const DateTime& v);
bool read_raw_json(proto::Reader& r, RawJson& out);
void write_raw_json(proto::Writer& w, const RawJson& v);

constexpr auto json_schema(proto::type_tag<Uuid>) { return proto::custom<Uuid>(write_uuid, read_uuid); }
constexpr auto json_schema(proto::type_tag<DateTime>) {
    return proto::custom<DateTime>(write_date_time, read_date_time);
}
constexpr auto json_schema(proto::type_tag<RawJson>) { return proto::custom<RawJson>(write_raw_json, read_raw_json); }

}  // namespace ov::conductor_client
