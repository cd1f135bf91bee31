/*
 * Checks the opening exchange of a link: the connecting side sends a Hello, the accepting side
 * answers with a HelloAck, and a refusal leaves both sockets closed. The first tests cover the
 * message forms and the answer policy without any socket; the later ones run connect_handshake and
 * accept_handshake over a socket pair, together or against hand-written frames. The two sides wait
 * for each other, so a test that uses both has to spawn both before it runs the context.
 */
#include "ov/host_ipc/handshake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ov/host_ipc/framing.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/proto/json.h"
#include "test_support.h"

namespace ov::host_ipc {
namespace {

using proto::from_json;
using proto::to_json;

// An unset video_flow_control is left out of the JSON but shows as None in the log form, so the
// two forms must be checked separately. Reading the JSON back must give an equal message.
TEST(Hello, WrittenFormsReadBack) {
    const struct {
        Hello message;
        std::string json;
        std::string log_form;
    } hellos[] = {
        {Hello::Agent{5, 501}, R"({"kind":"agent","protocol_version":5,"session_id":501})",
         "Agent { protocol_version: 5, session_id: 501, video_flow_control: None }"},
        {Hello::Agent{5, 501, true},
         R"({"kind":"agent","protocol_version":5,"session_id":501,"video_flow_control":true})",
         "Agent { protocol_version: 5, session_id: 501, video_flow_control: Some(true) }"},
        {Hello::Ui{5}, R"({"kind":"ui","protocol_version":5})", "Ui { protocol_version: 5 }"},
    };
    for (const auto& c : hellos) {
        EXPECT_EQ(to_json(c.message), c.json);
        // The result is compared directly with the message, so a read error counts as unequal and
        // fails the check.
        EXPECT_EQ(from_json<Hello>(c.json), c.message);
        EXPECT_EQ(to_string(c.message), c.log_form);
    }
    const struct {
        HelloAck message;
        std::string json;
        std::string log_form;
    } acks[] = {
        {HelloAck::Ok{}, R"({"kind":"ok"})", "Ok"},
        {HelloAck::VersionMismatch{5}, R"({"kind":"version_mismatch","service_version":5})",
         "VersionMismatch { service_version: 5 }"},
        {HelloAck::Rejected{"expected Hello::Agent on the agent socket"},
         R"({"kind":"rejected","reason":"expected Hello::Agent on the agent socket"})",
         R"(Rejected { reason: "expected Hello::Agent on the agent socket" })"},
        {HelloAck::Rejected{"say \"no\"\n"}, R"({"kind":"rejected","reason":"say \"no\"\n"})",
         R"(Rejected { reason: "say \"no\"\n" })"},
    };
    for (const auto& c : acks) {
        EXPECT_EQ(to_json(c.message), c.json);
        EXPECT_EQ(from_json<HelloAck>(c.json), c.message);
        EXPECT_EQ(to_string(c.message), c.log_form);
    }
    // The agent's session id is the user id of the running process, so the expected value is
    // computed here and not written as a constant.
    EXPECT_EQ(agent_hello(), Hello(Hello::Agent{5, static_cast<std::uint32_t>(::getuid()), true}));
    EXPECT_EQ(ui_hello(), Hello(Hello::Ui{5}));
}

// The two sockets treat the wrong kind of Hello differently. A Ui hello on the agent socket is
// rejected with a reason, while an Agent hello on the UI socket gets a version mismatch even
// though its version, 5, is the right one. A newer version is refused just like an older one: 6
// fails as 4 does.
TEST(Hello, AnswerPolicyPerSocket) {
    const HelloAck ok = HelloAck::Ok{};
    const HelloAck mismatch = HelloAck::VersionMismatch{5};
    const HelloAck rejected = HelloAck::Rejected{"expected Hello::Agent on the agent socket"};
    const struct {
        SocketRole socket;
        Hello hello;
        HelloAck answer;
    } cases[] = {
        {SocketRole::Agent, Hello::Agent{5, 501}, ok},
        {SocketRole::Agent, Hello::Agent{4, 501}, mismatch},
        {SocketRole::Agent, Hello::Ui{5}, rejected},
        {SocketRole::Ui, Hello::Ui{5}, ok},
        {SocketRole::Ui, Hello::Ui{6}, mismatch},
        {SocketRole::Ui, Hello::Agent{5, 501}, mismatch},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_hello(c.socket, c.hello), c.answer) << to_string(c.hello);
}

// Both sides over a real socket pair: what the connecting side learns, what
// the accepting side returns, and that a refused connection is closed.
TEST(Handshake, BothSidesOverASocket) {
    const struct {
        SocketRole socket;
        Hello hello;
        // The connecting side's wording depends on the answer: a version mismatch and a rejection
        // put different text in front of the logged HelloAck, whereas the accepting side uses one
        // prefix for both.
        std::string connect_error;  // empty: accepted
        std::string accept_error;
    } cases[] = {
        {SocketRole::Agent, Hello::Agent{5, 501}, "", ""},
        {SocketRole::Ui, Hello::Ui{5}, "", ""},
        {SocketRole::Agent, Hello::Agent{4, 501},
         "daemon rejected agent handshake: VersionMismatch { service_version: 5 }",
         "handshake refused: VersionMismatch { service_version: 5 }"},
        {SocketRole::Agent, Hello::Ui{5},
         R"(daemon handshake rejected: Rejected { reason: "expected Hello::Agent on the agent socket" })",
         R"(handshake refused: Rejected { reason: "expected Hello::Agent on the agent socket" })"},
        {SocketRole::Ui, Hello::Agent{5, 501}, "daemon rejected agent handshake: VersionMismatch { service_version: 5 }",
         "handshake refused: VersionMismatch { service_version: 5 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.hello));
        asio::io_context io;
        test::SocketPair pair(io);
        // These outlive the run below, which matters because the spawned coroutines store their
        // results through references to them.
        std::optional<Status> connected;
        std::optional<Result<Hello>> accepted;
        test::spawn_into(io, connect_handshake(pair.a, c.hello), connected);
        test::spawn_into(io, accept_handshake(pair.b, c.socket), accepted);
        io.run();
        // Tests that both coroutines ended, not that they succeeded; the optionals are
        // dereferenced below.
        ASSERT_TRUE(connected && accepted);
        if (c.connect_error.empty()) {
            EXPECT_TRUE(*connected) << connected->error().to_string();
            ASSERT_TRUE(*accepted) << accepted->error().to_string();
            EXPECT_EQ(**accepted, c.hello);
            // The link is up: messages of the dialect follow.
            io.restart();
            // Also shows that the handshake consumed exactly its own two frames: a byte left over
            // or read ahead would spoil this message.
            EXPECT_TRUE(test::run(io, write_framed(pair.a, UiBound(UiBound::Ping{}))));
            EXPECT_EQ(test::run(io, read_framed<UiBound>(pair.b)), UiBound(UiBound::Ping{}));
        } else {
            ASSERT_FALSE(*connected);
            EXPECT_EQ(connected->error().to_string(), c.connect_error);
            ASSERT_FALSE(*accepted);
            EXPECT_EQ(accepted->error().to_string(), c.accept_error);
            // Each side closes its own socket after a refusal, so the caller is not left with a
            // half-open link.
            EXPECT_FALSE(pair.a.is_open());
            EXPECT_FALSE(pair.b.is_open());
        }
    }
}

TEST(Handshake, AcceptingSideAnswersAVersionMismatchThenCloses) {
    asio::io_context io;
    test::SocketPair pair(io);
    std::optional<Result<Hello>> accepted;
    test::spawn_into(io, accept_handshake(pair.b, SocketRole::Agent), accepted);
    // The accepting coroutine shares this context, so the run inside this call drives it too: it
    // reads the Hello, answers and closes. The answer then waits in the socket buffer.
    ASSERT_TRUE(test::run(io, write_framed(pair.a, Hello(Hello::Agent{4, 501}))));
    io.run();
    io.restart();
    auto ack = test::run(io, read_framed<HelloAck>(pair.a));
    ASSERT_TRUE(ack) << ack.error().to_string();
    EXPECT_EQ(to_json(*ack), R"({"kind":"version_mismatch","service_version":5})");
    // The second read finds the end of the stream, which proves that the mismatch answer was sent
    // before the close and that nothing follows it.
    auto after = test::run(io, read_framed<HelloAck>(pair.a));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().to_string(), "early eof");
}

TEST(Handshake, UndecodableHelloEndsWithTheFramingError) {
    auto json_frame = [](const std::string& body) {
        std::string frame(4, '\0');
        // Only the lowest byte of the length word is filled in, so bodies must stay below 256
        // bytes. The first one below has 37, giving the header 00 00 00 25.
        frame[3] = static_cast<char>(body.size());
        return frame + body;
    };
    const struct {
        std::string frame;
        // The texts stop before the column number, so the check does not depend on the exact
        // position.
        std::string error_start;
    } cases[] = {
        {json_frame(R"({"kind":"agent","protocol_version":5})"),
         "json decode: missing field `session_id` at line 1 column "},
        {json_frame(R"({"kind":"viewer","protocol_version":5})"),
         "json decode: unknown variant `viewer`, expected `agent` or `ui` at line 1 column "},
        // A video frame in place of the Hello.
        {std::string("\x80\0\0\x09", 4) + std::string(9, '\0'), "frame too large: 2147483657"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_start);
        asio::io_context io;
        test::SocketPair pair(io);
        // This end stays open after the write, because it is read below to see how the refused
        // connection ends.
        asio::write(pair.a, asio::buffer(c.frame));
        auto accepted = test::run(io, accept_handshake(pair.b, SocketRole::Agent));
        ASSERT_FALSE(accepted);
        EXPECT_TRUE(accepted.error().to_string().starts_with(c.error_start)) << accepted.error().to_string();
        // No answer is sent and the connection ends (as a reset when the
        // refused frame's body was still unread).
        ASSERT_FALSE(pair.b.is_open());
        auto answer = test::run(io, read_framed<HelloAck>(pair.a));
        ASSERT_FALSE(answer);
        const std::string end = answer.error().to_string();
        EXPECT_TRUE(end == "early eof" || end == "Connection reset by peer") << end;
    }
}

TEST(Handshake, ConnectingSideReportsALostDaemon) {
    asio::io_context io;
    test::SocketPair pair(io);
    pair.b.close();
    auto status = test::run(io, connect_handshake(pair.a, ui_hello()));
    ASSERT_FALSE(status);
    // Either the write or the read notices, depending on timing.
    const std::string text = status.error().to_string();
    EXPECT_TRUE(text == "read HelloAck: early eof" || text.starts_with("send Hello: ")) << text;
    EXPECT_FALSE(pair.a.is_open());
}

}  // namespace
}  // namespace ov::host_ipc
