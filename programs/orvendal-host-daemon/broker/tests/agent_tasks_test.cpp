#include "ov/host_daemon/broker/agent_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

#include "broker_test_support.h"
#include "ov/host_ipc/framing.h"
#include "ov/proto/json.h"

namespace ov::host_daemon::broker {
namespace {

using host_ipc::AgentBound;
using host_ipc::AgentEvent;
using testing::agent_pair;
using testing::run_test;

std::vector<std::uint8_t> binary_frame(std::uint32_t word, std::uint64_t pts, std::uint8_t key, std::size_t data) {
    std::vector<std::uint8_t> out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(pts >> (8 * i)));
    out.push_back(key);
    for (std::size_t i = 0; i < data; ++i) out.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return out;
}

// An agent reader on a socket pair, with the test holding both queues' ends.
struct ReaderRig {
    asio::io_context io;
    testing::AgentPair pair = agent_pair(io);
    async::Receiver<AgentEvent> audio_rx;
    async::Receiver<host_engine::RelayOut> out_rx;
    async::Sender<AgentEvent> audio_tx;
    async::Sender<host_engine::RelayOut> out_tx;

    ReaderRig() {
        auto [a_tx, a_rx] = async::bounded<AgentEvent>(kAudioQueueCapacity);
        auto [o_tx, o_rx] = async::bounded<host_engine::RelayOut>(host_engine::kRelayOutCapacity);
        audio_tx = std::move(a_tx);
        audio_rx = std::move(a_rx);
        out_tx = std::move(o_tx);
        out_rx = std::move(o_rx);
    }
    void start() {
        asio::co_spawn(io, agent_reader(std::move(pair.conn.read_half), std::move(audio_tx), std::move(out_tx)),
                       asio::detached);
    }
};

TEST(AgentReader, BinaryVideoFramesBecomeFrameEvents) {
    struct Case {
        std::uint8_t key_byte;
        bool keyframe;
    };
    for (const Case c : {Case{1, true}, Case{7, true}, Case{0, false}}) {
        ReaderRig rig;
        auto& io = rig.io;
        auto& pair = rig.pair;
        auto& out_rx = rig.out_rx;
        rig.start();
        run_test(io, [&]() -> asio::awaitable<void> {
            auto bytes = binary_frame(0x8000000C, 1, c.key_byte, 3);
            co_await asio::async_write(pair.agent, asio::buffer(bytes), asio::use_awaitable);
            auto item = co_await out_rx.recv();
            EXPECT_TRUE(item.has_value());
            if (!item) co_return;
            auto& ev = std::get<host_engine::RelayOut::Event>(*item).event;
            auto& frame = std::get<AgentEvent::Frame>(ev);
            EXPECT_EQ(frame.pts_us, 1u);
            EXPECT_EQ(frame.keyframe, c.keyframe);
            EXPECT_EQ(frame.data, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2}));
        });
    }
}

TEST(AgentReader, FramingErrorsAndEndOfStreamEndTheReader) {
    // Each ends the reader before anything is queued, and the 64 MiB + 1
    // case would have to allocate to get further.
    const std::vector<std::vector<std::uint8_t>> inputs = {
        binary_frame(0x80000008, 0, 0, 0),   // too short: 8 < 9
        {0x84, 0x00, 0x00, 0x01},            // too large: 67108865
        {0x04, 0x00, 0x00, 0x01},            // JSON frame too large
        {0x00, 0x00},                        // early eof inside the word
        {0x00, 0x00, 0x00, 0x02, '{', 'x'},  // json decode
    };
    for (const auto& input : inputs) {
        ReaderRig rig;
        auto& io = rig.io;
        auto& pair = rig.pair;
        auto& audio_rx = rig.audio_rx;
        auto& out_rx = rig.out_rx;
        rig.start();
        run_test(io, [&]() -> asio::awaitable<void> {
            co_await asio::async_write(pair.agent, asio::buffer(input), asio::use_awaitable);
            pair.agent.shutdown(host_ipc::UnixSocket::shutdown_send);
            auto item = co_await out_rx.recv();
            EXPECT_FALSE(item.has_value());
            auto audio = co_await audio_rx.recv();
            EXPECT_FALSE(audio.has_value());
        });
    }
}

TEST(AgentReader, AudioGoesToItsQueueAndIsDroppedOnceTheAudioWriterHasGone) {
    ReaderRig rig;
    auto& io = rig.io;
        auto& pair = rig.pair;
        auto& audio_rx = rig.audio_rx;
        auto& out_rx = rig.out_rx;
    rig.start();
    run_test(io, [&]() -> asio::awaitable<void> {
        AgentEvent audio{AgentEvent::Audio{20000, std::vector<std::uint8_t>(120, 7)}};
        auto sent = co_await host_ipc::write_framed(pair.agent, audio);
        EXPECT_TRUE(sent);
        auto got = co_await audio_rx.recv();
        EXPECT_TRUE(got.has_value());
        if (got) {
            EXPECT_EQ(*got, audio);
        }
        audio_rx.close();
        auto again = co_await host_ipc::write_framed(pair.agent, audio);
        EXPECT_TRUE(again);
        AgentEvent heartbeat{AgentEvent::Heartbeat{}};
        auto hb = co_await host_ipc::write_framed(pair.agent, heartbeat);
        EXPECT_TRUE(hb);
        auto item = co_await out_rx.recv();
        EXPECT_TRUE(item.has_value());
        if (item) {
            EXPECT_EQ(std::get<host_engine::RelayOut::Event>(*item).event, heartbeat);
        }
    });
}

TEST(AgentReader, EndsWhenTheRelayWriterHasGone) {
    ReaderRig rig;
    auto& io = rig.io;
        auto& pair = rig.pair;
        auto& audio_rx = rig.audio_rx;
        auto& out_rx = rig.out_rx;
    out_rx.close();
    rig.start();
    run_test(io, [&]() -> asio::awaitable<void> {
        AgentEvent heartbeat{AgentEvent::Heartbeat{}};
        auto hb = co_await host_ipc::write_framed(pair.agent, heartbeat);
        EXPECT_TRUE(hb);
        // The reader has released its audio sender: it has ended.
        auto audio = co_await audio_rx.recv();
        EXPECT_FALSE(audio.has_value());
    });
}

TEST(AgentWriter, WritesCommandsAsJsonFramesAndShutsTheSocketWhenTheQueueCloses) {
    asio::io_context io;
    auto pair = agent_pair(io);
    auto [tx, rx] = async::bounded<AgentBound>(kAgentQueueCapacity);
    auto over = async::watch<bool>(false);
    asio::co_spawn(io, agent_writer(std::move(pair.conn.write_half), std::move(rx), over.rx), asio::detached);
    run_test(io, [&]() -> asio::awaitable<void> {
        AgentBound lists{AgentBound::SetBlackoutLists{}};
        auto s1 = co_await tx.send(lists);
        EXPECT_TRUE(s1);
        AgentBound pause{AgentBound::SetPaused{false}};
        auto s2 = co_await tx.send(pause);
        EXPECT_TRUE(s2);
        auto sender = std::move(tx);
        sender = {};
        auto body = co_await host_ipc::read_frame_body(pair.agent);
        EXPECT_TRUE(body.has_value());
        if (body) {
            EXPECT_EQ(*body, R"({"kind":"set_blackout_lists"})");
        }
        auto second = co_await host_ipc::read_framed<AgentBound>(pair.agent);
        EXPECT_TRUE(second.has_value());
        if (second) {
            EXPECT_EQ(*second, pause);
        }
        auto end = co_await host_ipc::read_frame_body(pair.agent);
        EXPECT_FALSE(end.has_value());
    });
}

using Request = host_engine::VideoPacer::SourceRequest;

// The agent writer of an agent that offered video flow control, on a socket
// pair, with the test holding the agent's end, the agent queue's sender and
// the video source's.
struct SteeredWriterRig {
    asio::io_context io;
    testing::AgentPair pair = agent_pair(io);
    async::Sender<AgentBound> tx;
    async::Receiver<AgentBound> rx;
    async::Watch<bool> over = async::watch<bool>(false);
    async::Watch<Request> source = async::watch<Request>({});

    SteeredWriterRig() {
        auto [t, r] = async::bounded<AgentBound>(kAgentQueueCapacity);
        tx = std::move(t);
        rx = std::move(r);
    }
    void start() {
        asio::co_spawn(io,
                       agent_writer(std::move(pair.conn.write_half), std::move(rx), over.rx, true,
                                    std::move(source.rx)),
                       asio::detached);
    }
};

// What the relay writer asks of the agent's video goes ahead of the commands
// queued for it, and only what changed is written: a hold that waited behind
// a queue of input would let stale pictures through.
TEST(AgentWriter, TheVideoSourcesStateGoesAheadOfQueuedCommands) {
    SteeredWriterRig rig;
    auto& [io, pair, tx, rx, over, source] = rig;
    auto& source_tx = source.tx;
    const AgentBound key{AgentBound::InjectInput{proto::InputEvent{proto::InputEvent::Key{}}}};
    for (int i = 0; i < 40; ++i) ASSERT_EQ(tx.try_send(key), async::TrySend::sent);
    source_tx.send(Request{.held = true, .kbps = host_engine::VideoPacer::kMaxKbps});
    rig.start();
    run_test(io, [&]() -> asio::awaitable<void> {
        auto first = co_await host_ipc::read_framed<AgentBound>(pair.agent);
        EXPECT_EQ(first, (Result<AgentBound>(AgentBound{AgentBound::SetVideoHeld{true}})));
        for (int i = 0; i < 40; ++i) {
            auto next = co_await host_ipc::read_framed<AgentBound>(pair.agent);
            EXPECT_EQ(next, Result<AgentBound>(key));
        }
        // The rate alone changes: only set_bitrate is written.
        source_tx.send(Request{.held = true, .kbps = 1800});
        auto rate = co_await host_ipc::read_framed<AgentBound>(pair.agent);
        EXPECT_EQ(rate, (Result<AgentBound>(AgentBound{AgentBound::SetBitrate{1800}})));
        source_tx.send(Request{.held = false, .kbps = 1800});
        auto released = co_await host_ipc::read_framed<AgentBound>(pair.agent);
        EXPECT_EQ(released, (Result<AgentBound>(AgentBound{AgentBound::SetVideoHeld{false}})));
        tx = {};
        auto end = co_await host_ipc::read_frame_body(pair.agent);
        EXPECT_FALSE(end.has_value());
    });
}

// A release of the hold (or a hold) that comes at the same moment as a
// command for the agent, as a viewer's input and the acknowledgements that
// drain the stream arrive in one packet: the agent learns of it with the
// command, not at the next change the relay writer asks for, which may be
// seconds away (the pictures wait all that time) or never come.
TEST(AgentWriter, AChangeOfTheVideoSourceThatComesWithACommandIsWritten) {
    SteeredWriterRig rig;
    auto& [io, pair, tx, rx, over, source] = rig;
    auto& source_tx = source.tx;
    rig.start();
    const AgentBound key{AgentBound::InjectInput{proto::InputEvent{proto::InputEvent::Key{}}}};
    // Queued once the agent has read the round's command, and once more
    // when the first comes before the change: the writer writes what it
    // knows of before it takes what is queued after, so a change it has not
    // written by the second it has lost.
    const AgentBound marker{AgentBound::ForceKeyframe{}};
    auto yield = [&]() { return asio::post(io, asio::use_awaitable); };
    run_test(io, [&]() -> asio::awaitable<void> {
        bool held = false;
        for (const bool command_first : {true, false}) {
            // How far apart the two come, in turns of the executor: each
            // gap meets the writer at another point of its wait.
            for (int gap = 0; gap < 12; ++gap) {
                held = !held;
                SCOPED_TRACE(std::string(command_first ? "command first" : "change first") + ", gap " +
                             std::to_string(gap));
                // The writer waits for work again once the executor has run
                // the rest of what it started.
                for (int i = 0; i < 16; ++i) co_await yield();
                if (command_first) {
                    EXPECT_EQ(tx.try_send(key), async::TrySend::sent);
                } else {
                    source_tx.send(Request{.held = held, .kbps = host_engine::VideoPacer::kMaxKbps});
                }
                for (int i = 0; i < gap; ++i) co_await yield();
                if (command_first) {
                    source_tx.send(Request{.held = held, .kbps = host_engine::VideoPacer::kMaxKbps});
                } else {
                    EXPECT_EQ(tx.try_send(key), async::TrySend::sent);
                }
                const AgentBound change{AgentBound::SetVideoHeld{held}};
                std::vector<AgentBound> round;
                int markers = 0;
                for (;;) {
                    auto next = co_await host_ipc::read_framed<AgentBound>(pair.agent);
                    EXPECT_TRUE(next.has_value());
                    if (!next) break;
                    if (*next == marker) {
                        const bool written = std::find(round.begin(), round.end(), change) != round.end();
                        if (written || ++markers == 2) break;
                    } else {
                        round.push_back(*next);
                    }
                    if (*next == key || *next == marker) {
                        EXPECT_EQ(tx.try_send(marker), async::TrySend::sent);
                    }
                }
                EXPECT_EQ(std::count(round.begin(), round.end(), change), 1)
                    << round.size() << " commands written in the round";
            }
        }
        tx = {};
        auto end = co_await host_ipc::read_frame_body(pair.agent);
        EXPECT_FALSE(end.has_value());
    });
}

// Pointer moves queued for the agent give way to the latest, as the agent's
// own queue for its injector does: only moves next to each other merge, the
// latest position wins, and keys, buttons, scrolls, typed text, clipboard
// events and commands are all written, in the order they were queued, with a
// move never merged across one of them.
TEST(AgentWriter, OfThePointerMovesQueuedNextToEachOtherOnlyTheLatestIsWritten) {
    using proto::InputEvent;
    auto input = [](InputEvent e) { return AgentBound{AgentBound::InjectInput{std::move(e)}}; };
    auto move = [&](float x) { return input(InputEvent{InputEvent::MouseMove{x, 0.5f}}); };
    const auto m1 = move(0.1f), m2 = move(0.2f), m3 = move(0.3f), m4 = move(0.4f);
    const auto down = input(InputEvent{InputEvent::Key{proto::Key::KeyA, true, {}, false}});
    const auto up = input(InputEvent{InputEvent::Key{proto::Key::KeyA, false, {}, false}});
    const auto press = input(InputEvent{InputEvent::MouseButton{proto::MouseButton::Left, true, 0.2f, 0.5f}});
    const auto release = input(InputEvent{InputEvent::MouseButton{proto::MouseButton::Left, false, 0.3f, 0.5f}});
    const auto scroll = input(InputEvent{InputEvent::MouseScroll{0, -1, 0.3f, 0.5f}});
    const auto typed = input(InputEvent{InputEvent::TypeChar{"é"}});
    const auto clip = input(InputEvent{InputEvent::ClipboardText{"hi"}});
    const auto image = input(InputEvent{InputEvent::ClipboardImage{{1, 2}}});
    const AgentBound keyframe{AgentBound::ForceKeyframe{}};
    const AgentBound quality{AgentBound::SetQuality{proto::Quality::Low}};
    const AgentBound blocked{AgentBound::SetInputDisabled{true}};
    struct Row {
        const char* name;
        std::vector<AgentBound> queued;
        std::vector<AgentBound> written;
        bool coalesce = true;
    };
    const std::vector<Row> rows = {
        {"one move", {m1}, {m1}},
        {"a run of moves", {m1, m2, m3, m4}, {m4}},
        {"moves around a key", {m1, m2, down, m3, m4, up}, {m2, down, m4, up}},
        {"a drag", {m1, press, m2, m3, release, m4}, {m1, press, m3, release, m4}},
        {"moves around a scroll", {m1, m2, scroll, m3}, {m2, scroll, m3}},
        {"moves around typed text and clipboard text", {m1, typed, m2, m3, clip, m4}, {m1, typed, m3, clip, m4}},
        {"moves around commands", {m1, m2, keyframe, m3, quality, m4}, {m2, keyframe, m3, quality, m4}},
        {"a run of moves after the rest", {down, up, m1, m2, m3}, {down, up, m3}},
        {"nothing but moves merges",
         {down, down, up, up, press, release, scroll, scroll, typed, typed, clip, clip, image, image, keyframe,
          keyframe, blocked, blocked},
         {down, down, up, up, press, release, scroll, scroll, typed, typed, clip, clip, image, image, keyframe,
          keyframe, blocked, blocked}},
        {"coalescing off", {m1, m2, down, m3, m4}, {m1, m2, down, m3, m4}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        auto pair = agent_pair(io);
        auto [tx, rx] = async::bounded<AgentBound>(kAgentQueueCapacity);
        auto over = async::watch<bool>(false);
        asio::co_spawn(io, agent_writer(std::move(pair.conn.write_half), std::move(rx), over.rx, row.coalesce),
                       asio::detached);
        // As JSON, which a failure shows as it is.
        std::vector<std::string> written, expected;
        for (const auto& command : row.written) expected.push_back(proto::to_json(command));
        run_test(io, [&]() -> asio::awaitable<void> {
            // All of it queued before the writer takes any: it waits for the
            // agent socket.
            for (const auto& command : row.queued) EXPECT_EQ(tx.try_send(command), async::TrySend::sent);
            tx = {};
            for (;;) {
                auto body = co_await host_ipc::read_frame_body(pair.agent);
                if (!body) break;
                written.push_back(std::move(*body));
            }
        });
        EXPECT_EQ(written, expected);
    }
}

// The run's end closes the link even while other tasks still hold the
// queue: what was queued by then is written, then the agent reads the end
// of its input and the daemon's reader the end of its stream.
TEST(AgentWriter, TheEndOfTheRunWritesWhatIsQueuedAndClosesTheLinkBothWays) {
    asio::io_context io;
    auto pair = agent_pair(io);
    auto [tx, rx] = async::bounded<AgentBound>(kAgentQueueCapacity);
    auto over = async::watch<bool>(false);
    auto read_half = std::move(pair.conn.read_half);
    asio::co_spawn(io, agent_writer(std::move(pair.conn.write_half), std::move(rx), std::move(over.rx)),
                   asio::detached);
    run_test(io, [&]() -> asio::awaitable<void> {
        const AgentBound restore{AgentBound::SetBlackout{false}};
        auto sent = co_await tx.send(restore);
        EXPECT_TRUE(sent);
        // `tx` stays: another holder of the queue that never lets go.
        over.tx = {};
        auto first = co_await host_ipc::read_framed<AgentBound>(pair.agent);
        EXPECT_TRUE(first.has_value());
        if (first) {
            EXPECT_EQ(*first, restore);
        }
        auto end = co_await host_ipc::read_frame_body(pair.agent);
        EXPECT_FALSE(end.has_value()) << "the agent's input did not end";
        // The daemon's own read of the link ends as well, though the agent
        // has not closed its side.
        auto mine = co_await host_ipc::read_agent_frame(read_half.socket());
        EXPECT_FALSE(mine.has_value()) << "the daemon's read half still reads the agent";
        auto later = co_await tx.send(restore);
        EXPECT_FALSE(later) << "the queue still takes commands";
    });
}

}  // namespace
}  // namespace ov::host_daemon::broker
