// Helpers shared by the message tests: a written form checked byte for byte
// and read back, a read that is written on, and the text of a failed read.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ov/proto/json.h"

namespace ov::proto::test_support {

// `value` writes exactly `json`, and `json` reads back to `value`.
template <class T>
void expect_wire_form(const T& value, std::string_view json) {
    EXPECT_EQ(to_json(value), json);
    auto back = from_json<T>(json);
    ASSERT_TRUE(back) << json << "\n" << back.error().cause();
    EXPECT_TRUE(*back == value) << json << "\nread back as " << to_json(*back);
}

// What a message read from `json` is written on as, or the read's error.
template <class T>
std::string rewritten(std::string_view json) {
    auto value = from_json<T>(json);
    if (!value) return "error: " + value.error().cause();
    return to_json(*value);
}

// The error text of a read that must fail.
template <class T>
std::string read_error(std::string_view json) {
    auto value = from_json<T>(json);
    if (value) return "read succeeded: " + to_json(*value);
    return value.error().cause();
}

struct ReadCase {
    const char* json;
    const char* expected;  // the rewritten form, or the error text
};

}  // namespace ov::proto::test_support
