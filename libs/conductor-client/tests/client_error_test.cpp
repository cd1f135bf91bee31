/*
 * Pins the texts a ClientError produces: the display form, the debug form and the form after
 * conversion to a general error. The values are built directly, with no server involved, so a
 * failure here points at the wording and not at the transfer.
 */
#include <gtest/gtest.h>

#include "ov/conductor_client/client_error.h"
#include "ov/conductor_client/status_text.h"

namespace ov::conductor_client {
namespace {

// An empty message keeps the colon and space, as in "404 Not Found: ". A code without a known name
// still prints its number, as 599 does.
TEST(ClientError, DisplayTexts) {
    struct Case {
        ClientError error;
        std::string text;
    } cases[] = {
        {ClientError::transport("connection refused"), "transport: connection refused"},
        {ClientError::http(401, "invalid credentials"), "401 Unauthorized: invalid credentials"},
        {ClientError::http(409, "X"), "409 Conflict: X"},
        {ClientError::http(404, ""), "404 Not Found: "},
        {ClientError::http(400, ""), "400 Bad Request: "},
        {ClientError::http(502, "<html>x</html>"), "502 Bad Gateway: <html>x</html>"},
        {ClientError::http(599, "m"), "599 <unknown status code>: m"},
        {ClientError::http(300, "m"), "300 Multiple Choices: m"},
        {ClientError::decode("missing field `id` at line 1 column 2"), "decode: missing field `id` at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    // The status text is also checked alone, without a message or the separator.
    EXPECT_EQ(status_line(422), "422 Unprocessable Content");
    EXPECT_EQ(status_line(500), "500 Internal Server Error");
}

TEST(ClientError, DebugFormAndCause) {
    // The debug form escapes quotes and line breaks: a "b" shows with backslashes, and a newline
    // as \n on a single line.
    EXPECT_EQ(ClientError::http(401, "a \"b\"").debug_string(), "Http { status: 401, message: \"a \\\"b\\\"\" }");
    EXPECT_EQ(ClientError::decode("x\ny").debug_string(), "Decode(\"x\\ny\")");
    EXPECT_EQ(ClientError::transport("reset").debug_string(), "Transport(\"reset\")");
    // Only a transport failure has a cause, so its text shows twice in a chain.
    EXPECT_EQ(ClientError::transport("reset").to_error().to_string(), "transport: reset: reset");
    // The HTTP text appears once here, in contrast to the transport case above.
    EXPECT_EQ(ClientError::http(404, "gone").to_error().to_string(), "404 Not Found: gone");
}

}  // namespace
}  // namespace ov::conductor_client
