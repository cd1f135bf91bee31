/*
 * Tests the loop that decrypts the viewer's input events and passes them to a bounded queue, first
 * from the relay stream and, after a SwapMarker, from a direct stream handed over through a
 * one-shot. The fixture starts the loop and keeps the opposite end of each pipe and channel, so a
 * test writes as the viewer and reads as the router. One viewer key, with its running counter,
 * seals the frames of both streams, so their order across the streams matters. If the direct
 * stream ends or fails, reading returns to the relay; a failure on the relay ends the loop.
 */
#include "ov/host_engine/relay_reader.h"

#include <gtest/gtest.h>


#include "engine_test_support.h"
#include "ov/base/log.h"

namespace ov::host_engine {
namespace {

using proto::InputEvent;
using test::run;
using namespace std::chrono_literals;

InputEvent move_to(float x) { return InputEvent::MouseMove{x, 0.5f}; }

// A running reader; the test writes as the viewer, with one key for the
// primary stream whichever stream carries it.
struct ReaderFixture {
    asio::io_context io;
    transport::MemoryPipe relay = transport::make_memory_pipe(io.get_executor(), 64);
    // Carries the direct stream's receiving end to the reader, which asks for it when a SwapMarker
    // arrives. Dropping tx unsent tells the reader that no direct path will come.
    async::OneShot<RecvStream> handover = async::oneshot<RecvStream>();
    async::Channel<InputEvent> input = async::bounded<InputEvent>(kInputQueueCapacity);
    // The counter lives in this key and not in the sender, so the short-lived senders below
    // continue one sequence whichever stream they write to.
    e2e_crypto::AeadKey viewer_key = test::key();
    // Empty while the reader runs. It is shared with the coroutine, which stores the final status
    // in it.
    std::shared_ptr<std::optional<Status>> result = std::make_shared<std::optional<Status>>();

    ReaderFixture() {
        // The reader takes ownership of these ends, so when it finishes the input queue closes
        // behind it.
        RelayReaderInputs in{test::key(), std::move(relay.recv), std::move(handover.rx), std::move(input.tx)};
        asio::co_spawn(io, [](RelayReaderInputs in, auto out) -> asio::awaitable<void> {
            out->emplace(co_await relay_reader_decode_loop(std::move(in)));
        }(std::move(in), result), asio::detached);
    }

    void send_on(transport::SendHalf& stream, const InputEvent& event) {
        transport::EncryptedSender s(stream, viewer_key);
        ASSERT_TRUE(run(io, s.send_json(event)));
    }
    // Seals plaintext as it stands, for events that InputEvent would not produce: unknown kinds,
    // broken JSON or chosen lengths.
    void send_raw_on(transport::SendHalf& stream, std::span<const std::uint8_t> plaintext) {
        transport::EncryptedSender s(stream, viewer_key);
        ASSERT_TRUE(run(io, s.send(plaintext)));
    }
    void send(const InputEvent& event) { send_on(*relay.send, event); }
    // Lets the reader work until it settles, then takes what is queued. A reader blocked on a full
    // queue refills it when the context next runs, so a long backlog needs several calls.
    std::vector<InputEvent> drain_input() {
        test::settle(io);
        std::vector<InputEvent> out;
        while (auto e = input.rx.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    Status ended() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // An io_context that ran out of work stays stopped and run_one_for would return at once,
        // so it is restarted before the loop.
        io.restart();
        while (!*result && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
        if (!*result) throw std::runtime_error("reader did not end");
        // The status is moved out, so ask for it once for each reader.
        return std::move(**result);
    }
};

TEST(RelayReader, EventsReachTheRouterInOrderAndUnknownKindsPass) {
    ReaderFixture r;
    r.send(move_to(0.1f));
    r.send(InputEvent::Key{proto::Key::KeyA, true, {}, false});
    r.send_raw_on(*r.relay.send, test::bytes(R"({"kind":"Teleport","to":"mars"})"));
    auto got = r.drain_input();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], move_to(0.1f));
    EXPECT_TRUE(std::holds_alternative<InputEvent::Key>(got[1]));
    EXPECT_TRUE(std::holds_alternative<InputEvent::Unknown>(got[2]));
    // Tests whether a status is present, not whether it is a success: the reader must still be
    // running here.
    EXPECT_FALSE(*r.result);

    // The router has gone: the next event is dropped and the reader ends well.
    r.input.rx.reset();
    r.send(move_to(0.2f));
    EXPECT_TRUE(r.ended());
}

// The reader must wait when the queue is full and lose nothing. Taking one event makes room for
// one, so the queue is back at capacity after the next settle; the first event plus the remaining
// 69 make up the 70 sent.
TEST(RelayReader, AFullInputQueueHoldsTheReaderBack) {
    ReaderFixture r;
    for (int i = 0; i < 70; ++i) r.send(move_to(static_cast<float>(i) / 100));
    test::settle(r.io);
    EXPECT_EQ(r.input.rx.size(), kInputQueueCapacity);
    auto first = r.input.rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, move_to(0));
    test::settle(r.io);
    EXPECT_EQ(r.input.rx.size(), kInputQueueCapacity);
    std::size_t rest = 0;
    // Each round empties the queue and the next lets the reader refill it, so a single call would
    // not collect the rest.
    for (int round = 0; round < 5; ++round) rest += r.drain_input().size();
    EXPECT_EQ(rest, 69u);
}

TEST(RelayReader, NonFinitePositionsAreDroppedNotForwarded) {
    ReaderFixture r;
    // The drops are counted from log lines, so debug output of the engine is let through before
    // the capture is read.
    ASSERT_TRUE(log::set_filter("info,orvendal_host_engine=debug"));
    log::Capture capture;
    // 1e39 does not fit a float and reads as infinity.
    r.send_raw_on(*r.relay.send, test::bytes(R"({"kind":"MouseMove","x":1e39,"y":0.5})"));
    r.send_raw_on(*r.relay.send, test::bytes(R"({"kind":"MouseScroll","dx":0,"dy":-1e39,"x":0.5,"y":0.5})"));
    r.send(move_to(0.3f));
    auto got = r.drain_input();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], move_to(0.3f));
    // Two drops: an infinite scroll distance is refused just as an infinite coordinate is.
    EXPECT_EQ(capture.count("relay_reader: input event with a non-finite position dropped"), 2u);
    // The filter outlives this test, so it is put back for those that follow.
    ASSERT_TRUE(log::set_filter("info"));
}

TEST(RelayReader, MalformedFramesOnTheRelayEndTheReader) {
    struct Case {
        const char* name;
        std::function<void(ReaderFixture&)> viewer_sends;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong key",
         [](ReaderFixture& r) {
             // A key with another seed, so the frame arrives whole but does not open.
             auto other = test::key(99);
             transport::EncryptedSender s(*r.relay.send, other);
             ASSERT_TRUE(run(r.io, s.send_json(move_to(0.1f))));
         },
         "relay_reader recv_json: AEAD open (tampering, wrong key, or out-of-order frame): AEAD open failed"},
        {"replayed counter",
         [](ReaderFixture& r) {
             r.send(move_to(0.1f));
             // The first event was sealed with counter 0. Going back to 0 seals the second with a
             // value that the reader has already passed.
             e2e_crypto::AeadKeyTestPeer::set_counter(r.viewer_key, 0);
             r.send(move_to(0.1f));
         },
         "relay_reader recv_json: AEAD open (tampering, wrong key, or out-of-order frame)"},
        {"not an input event", [](ReaderFixture& r) { r.send_raw_on(*r.relay.send, test::bytes(R"({"kind":"Key"})")); },
         "relay_reader recv_json: deserialize JSON from decrypted frame: missing field"},
        {"trailing data",
         [](ReaderFixture& r) { r.send_raw_on(*r.relay.send, test::bytes(R"({"kind":"SwapMarker"} {})")); },
         "relay_reader recv_json: deserialize JSON from decrypted frame: "},
        {"one byte over the limit",
         [](ReaderFixture& r) {
             std::string json = R"({"kind":"TypeChar","text":")";
             // The text so far has 27 characters and the closing quote and brace add 2, so the
             // filling brings the JSON to one byte above the limit. Sealed, that is 65553 bytes,
             // where an event of exactly the limit gives 65552.
             json.append(kMaxInputEventJson + 1 - json.size() - 2, 'x').append("\"}");
             ASSERT_EQ(json.size(), kMaxInputEventJson + 1);
             // The reader refuses the frame by its length, before its body
             // has arrived, so this send may find the stream gone.
             transport::EncryptedSender s(*r.relay.send, r.viewer_key);
             (void)run(r.io, s.send(test::bytes(json)));
         },
         "relay_reader recv_json: frame exceeds max_len: 65553 > 65552"},
        {"announced length beyond the limit",
         [](ReaderFixture& r) {
             // A big-endian length prefix of 2147483647 with no body after it. The reader has to
             // refuse it from these four bytes alone, without waiting for the rest.
             const std::array<std::uint8_t, 4> huge{0x7F, 0xFF, 0xFF, 0xFF};
             ASSERT_TRUE(run(r.io, r.relay.send->write_all(huge)));
         },
         "relay_reader recv_json: frame exceeds max_len: 2147483647 > 65552"},
        {"stream finished", [](ReaderFixture& r) { ASSERT_TRUE(run(r.io, r.relay.send->finish())); },
         "relay_reader recv_json: read length prefix: stream finished early (0 bytes read)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderFixture r;
        c.viewer_sends(r);
        auto status = r.ended();
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().to_string().starts_with(c.error)) << status.error().to_string();
        // The input queue closes behind the reader.
        r.drain_input();
        // Events read before the failure may still be queued, as in the replayed counter row, so
        // the queue is drained before this check.
        EXPECT_TRUE(r.input.rx.ended());
    }
}

TEST(RelayReader, AnEventOfExactlyTheLimitIsRead) {
    ReaderFixture r;
    std::string json = R"({"kind":"TypeChar","text":")";
    json.append(kMaxInputEventJson - json.size() - 2, 'x').append("\"}");
    ASSERT_EQ(json.size(), kMaxInputEventJson);
    r.send_raw_on(*r.relay.send, test::bytes(json));
    auto got = r.drain_input();
    ASSERT_EQ(got.size(), 1u);
    // The JSON around the text takes 27 characters in front and 2 behind, which leaves the limit
    // less 29 for the text itself.
    EXPECT_EQ(std::get<InputEvent::TypeChar>(got[0]).text.size(), kMaxInputEventJson - 29);
}

// The first event and the marker use counters 0 and 1 on the relay, so the first direct frame
// carries 2. A reader that began a new count for the direct stream could not open it.
TEST(RelayReader, DirectStreamWithContinuingCounterAndFallback) {
    ReaderFixture r;
    log::Capture capture;
    r.send(move_to(0.1f));
    r.send(InputEvent::SwapMarker{});
    auto direct = transport::make_memory_pipe(r.io.get_executor(), 64);
    // The marker was sent before this stream was handed over, so the reader must be able to wait
    // for it.
    ASSERT_TRUE(r.handover.tx.send(std::move(direct.recv)));
    r.send_on(*direct.send, move_to(0.2f));
    r.send_on(*direct.send, InputEvent::SwapMarker{});
    r.send_on(*direct.send, move_to(0.3f));
    auto got = r.drain_input();
    // Three events for five frames: neither marker is passed to the router, and the second one is
    // ignored with a log line.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], move_to(0.2f));
    EXPECT_EQ(got[2], move_to(0.3f));
    EXPECT_EQ(capture.count("relay_reader: swapping recv to direct stream"), 1u);
    EXPECT_EQ(capture.count("relay_reader: duplicate InputEvent::SwapMarker ignored"), 1u);

    // The viewer resets the direct stream: reading goes on from the relay with
    // the same key and counter.
    direct.send.reset();
    r.send(move_to(0.4f));
    got = r.drain_input();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], move_to(0.4f));
    EXPECT_EQ(capture.count("direct input recv failed; falling back to relay"), 1u);

    // A further marker only warns; a failure now ends the reader.
    r.send(InputEvent::SwapMarker{});
    r.send(move_to(0.5f));
    EXPECT_EQ(r.drain_input().size(), 1u);
    EXPECT_EQ(capture.count("relay_reader: duplicate InputEvent::SwapMarker ignored"), 2u);
    // The one fall-back is used up and the relay is the stream being read, so this reset has to
    // end the reader.
    r.relay.send.reset();
    auto status = r.ended();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "relay_reader recv_json: read length prefix: stream reset by peer");
}

TEST(RelayReader, AForgedFrameOnTheDirectStreamFallsBack) {
    ReaderFixture r;
    log::Capture capture;
    r.send(InputEvent::SwapMarker{});
    auto direct = transport::make_memory_pipe(r.io.get_executor(), 64);
    ASSERT_TRUE(r.handover.tx.send(std::move(direct.recv)));
    // Someone at a candidate address who is not the viewer cannot seal a
    // frame that opens.
    auto forger = test::key(42);
    transport::EncryptedSender s(*direct.send, forger);
    // A reboot command shows what is at stake: it must not reach the router, so the queue may hold
    // just the viewer's own event.
    ASSERT_TRUE(run(r.io, s.send_json(InputEvent{InputEvent::HostControl{proto::HostControlCmd::Reboot{}}})));
    // Sealed with the counter after the marker's. It opens, so the failed attempt on the forged
    // frame did not advance the reader's counter.
    r.send(move_to(0.6f));
    auto got = r.drain_input();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], move_to(0.6f));
    EXPECT_EQ(capture.count("direct input recv failed; falling back to relay"), 1u);
}

// A direct stream the viewer ends in good order is no fault and logs no
// warning; a reset one is. Either way input goes on over the relay.
TEST(RelayReader, OnlyAFaultOnTheDirectStreamWarns) {
    struct Case {
        const char* name;
        bool finish;  // else the viewer drops the stream unfinished: a reset
        std::size_t warnings;
    };
    const Case cases[] = {{"finished", true, 0}, {"reset", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderFixture r;
        log::Capture capture;
        r.send(InputEvent::SwapMarker{});
        auto direct = transport::make_memory_pipe(r.io.get_executor(), 64);
        ASSERT_TRUE(r.handover.tx.send(std::move(direct.recv)));
        r.send_on(*direct.send, move_to(0.2f));
        // Waiting for this event makes sure that the reader has moved to the direct stream before
        // that stream ends.
        ASSERT_EQ(r.drain_input().size(), 1u);
        if (c.finish) {
            ASSERT_TRUE(run(r.io, direct.send->finish()));
        }
        direct.send.reset();
        r.send(move_to(0.4f));
        auto got = r.drain_input();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], move_to(0.4f));
        std::size_t warnings = 0;
        // The comparison adds 0 or 1 for each line, so a warning from elsewhere would be counted
        // too.
        for (const auto& line : capture.lines()) warnings += line.level >= log::Level::warn;
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(capture.count("direct input recv failed; falling back to relay"), c.warnings);
        // One of the two closing lines must appear: 1 - 0 = 1 for the finished stream, 1 - 1 = 0
        // for the reset one.
        EXPECT_EQ(capture.count("direct input path closed cleanly"), 1u - c.warnings);
    }
}

TEST(RelayReader, AMarkerWithoutADirectPathEndsTheReader) {
    ReaderFixture r;
    // Dropped before the marker is sent, so the reader finds no stream to swap to, and this ends
    // it with an error instead of leaving it on the relay.
    r.handover.tx.reset();
    r.send(move_to(0.1f));
    r.send(InputEvent::SwapMarker{});
    auto status = r.ended();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "relay_reader: SwapMarker received but probe oneshot dropped");
    // The event read ahead of the marker stays in the queue after the reader has gone.
    EXPECT_EQ(r.drain_input().size(), 1u);
}

}  // namespace
}  // namespace ov::host_engine
