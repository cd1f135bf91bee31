// The link messages' JSON goes through the message model's one reader and
// writer; this is where the framing layer meets it.
#pragma once

#include <string_view>

#include "ov/base/error.h"
#include "ov/proto/json.h"

namespace ov::host_ipc::detail {

template <class T>
Result<T> decode_json(std::string_view body) {
    auto message = proto::from_json<T>(body);
    if (!message) message.error().context("json decode");
    return message;
}

}  // namespace ov::host_ipc::detail
