/*
 * Runs the session's side coroutines (the audio writer, the key-frame nudger and the
 * file-operation stub) over in-memory pipes and bounded queues, with the test body playing whoever
 * is at the other end. Each coroutine is spawned detached on a context of its own before run_test
 * drives that context, so it and the test body take turns at their awaits. Sealed output is opened
 * with a second key built from the same seed. Endings are part of what is checked: a queue half
 * dropped or closed, or a pipe finished, has to bring the coroutine or its peer to a stop.
 */
#include "ov/host_daemon/broker/side_tasks.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "broker_test_support.h"
#include "ov/host_daemon/broker/agent_tasks.h"
#include "ov/host_engine/session_frame.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/memory_stream.h"

namespace ov::host_daemon::broker {
namespace {

using host_ipc::AgentBound;
using host_ipc::AgentEvent;
using namespace std::chrono_literals;

// Equal seeds give equal keys, so each end can own its copy: key() on both sides is 32 bytes of 7.
e2e_crypto::AeadKey key(std::uint8_t seed = 7) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(seed);
    return std::move(*e2e_crypto::AeadKey::from_raw(raw));
}

TEST(AudioWriter, SealsEachAudioEventAsOneFrameUnlessAudioIsForbidden) {
    // Unset, on and off. The expectation below comes from host_engine::allowed, so the unset case
    // follows that function's answer.
    for (const host_engine::PolicySwitch allow : {host_engine::PolicySwitch{}, host_engine::PolicySwitch{true},
                                                  host_engine::PolicySwitch{false}}) {
        asio::io_context io;
        auto pipe = transport::make_memory_pipe(io.get_executor(), 64);
        auto [tx, rx] = async::bounded<AgentEvent>(kAudioQueueCapacity);
        asio::co_spawn(io, audio_writer(std::move(rx), std::move(pipe.send), key(), allow), asio::detached);
        testing::run_test(io, [&]() -> asio::awaitable<void> {
            AgentEvent audio{AgentEvent::Audio{20000, std::vector<std::uint8_t>(120, 9)}};
            auto sent = co_await tx.send(std::move(audio));
            EXPECT_TRUE(sent);
            // Lets go of the queue's only sender; without this the writer would keep waiting for
            // another event.
            tx = {};
            // The writer drops its send half unfinished when the queue ends:
            // the viewer sees the frames, then a reset.
            auto viewer_key = key();
            transport::EncryptedReceiver viewer(*pipe.recv, viewer_key);
            auto plain = co_await viewer.recv(1 << 20);
            if (!host_engine::allowed(allow)) {
                EXPECT_FALSE(plain.has_value());
                co_return;
            }
            EXPECT_TRUE(plain.has_value());
            // EXPECT with co_return stands in for ASSERT, whose plain return does not compile in a
            // coroutine.
            if (!plain) co_return;
            auto frame = host_engine::parse_frame(*plain);
            EXPECT_TRUE(frame.has_value());
            if (!frame) co_return;
            // The event's stamp, 20000, passes through unchanged, and 120 is the length of its
            // payload.
            EXPECT_EQ(frame->header, (host_engine::FrameHeader{20000, host_engine::VIDEO_FLAG_AUDIO, 120}));
            EXPECT_EQ(std::vector<std::uint8_t>(frame->payload.begin(), frame->payload.end()),
                      std::vector<std::uint8_t>(120, 9));
        });
    }
}

TEST(AudioWriter, EndsAtTheFirstFailedWrite) {
    asio::io_context io;
    auto pipe = transport::make_memory_pipe(io.get_executor(), 64);
    pipe.recv.reset();  // the viewer stopped the stream
    auto [tx, rx] = async::bounded<AgentEvent>(kAudioQueueCapacity);
    asio::co_spawn(io, audio_writer(std::move(rx), std::move(pipe.send), key(), std::nullopt), asio::detached);
    testing::run_test(io, [&]() -> asio::awaitable<void> {
        AgentEvent audio{AgentEvent::Audio{1, {1, 2, 3}}};
        // Sent as a copy, because the loop below sends the same event again.
        auto sent = co_await tx.send(audio);
        EXPECT_TRUE(sent);
        // Once the writer has ended the queue refuses.
        for (int i = 0; i < 100; ++i) {
            // The writer fails only once it has run, so the refusal may come some sends later; a
            // refused send is the pass.
            auto again = co_await tx.send(audio);
            if (!again) co_return;
        }
        ADD_FAILURE() << "audio writer still taking events after a failed write";
    });
}

TEST(KeyframeNudger, SendsThreeKeyframeRequestsAndStopsAtAClosedQueue) {
    asio::io_context io;
    auto [tx, rx] = async::bounded<AgentBound>(kAgentQueueCapacity);
    // One request per delay. The nudger holds the only sender, so its end closes the queue and
    // breaks the loop below.
    asio::co_spawn(io, keyframe_nudger(std::move(tx), {1ms, 1ms, 1ms}), asio::detached);
    testing::run_test(io, [&]() -> asio::awaitable<void> {
        int count = 0;
        for (;;) {
            auto command = co_await rx.recv();
            if (!command) break;
            EXPECT_EQ(*command, AgentBound{AgentBound::ForceKeyframe{}});
            ++count;
        }
        EXPECT_EQ(count, 3);
    });

    asio::io_context io2;
    auto [tx2, rx2] = async::bounded<AgentBound>(kAgentQueueCapacity);
    bool ended = false;
    asio::co_spawn(io2, keyframe_nudger(std::move(tx2), {1ms, 10s, 10s}), [&](std::exception_ptr) { ended = true; });
    testing::run_test(io2, [&]() -> asio::awaitable<void> {
        auto first = co_await rx2.recv();
        EXPECT_TRUE(first.has_value());
        // Closed while the nudger sits in its second delay, 10 s long, with no send due until that
        // has passed.
        rx2.close();
        co_return;
    });
    EXPECT_FALSE(ended);  // the nudger notices only at its next send
}

TEST(FileopStub, SaysHelloOnceThenDrainsUntilTheViewerFinishes) {
    asio::io_context io;
    auto to_viewer = transport::make_memory_pipe(io.get_executor(), 64);
    auto to_host = transport::make_memory_pipe(io.get_executor(), 64);
    bool ended = false;
    asio::co_spawn(io, fileop_stub(std::move(to_viewer.send), std::move(to_host.recv), key(3)),
                   [&](std::exception_ptr) { ended = true; });
    testing::run_test(io, [&]() -> asio::awaitable<void> {
        auto viewer_key = key(3);
        transport::EncryptedReceiver viewer(*to_viewer.recv, viewer_key);
        auto hello = co_await viewer.recv(4096);
        EXPECT_TRUE(hello.has_value());
        if (hello) {
            EXPECT_EQ(std::string(hello->begin(), hello->end()), R"({"kind":"Hello"})");
        }
        // Written straight to the pipe, not sealed under the key: the stub has to swallow input
        // that is no valid frame.
        std::vector<std::uint8_t> junk(10000, 1);
        auto w = co_await to_host.send->write_all(junk);
        EXPECT_TRUE(w);
        auto f = co_await to_host.send->finish();
        EXPECT_TRUE(f);
        // The stub's send half goes when it ends: the viewer sees its side end.
        auto after = co_await viewer.recv(4096);
        // A second hello would turn up here as a value, so this also checks the "once".
        EXPECT_FALSE(after.has_value());
    });
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ov::host_daemon::broker
