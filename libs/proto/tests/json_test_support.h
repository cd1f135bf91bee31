// Helpers shared by the reader and writer tests.
#pragma once

#include <string>
#include <string_view>

#include "ov/proto/json.h"

namespace ov::proto::test_support {

// "ok <rewritten>" or the error text, so a table row shows both the value read
// and the failure.
template <class T>
std::string reread(std::string_view text) {
    auto r = from_json<T>(text);
    if (!r) return r.error().cause();
    return "ok " + to_json(*r);
}

struct Case {
    std::string text;
    std::string result;
};

}  // namespace ov::proto::test_support
