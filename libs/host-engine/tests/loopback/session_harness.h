// A host session assembled from the engine's pieces, against the test relay
// and viewer: connect, register, pair, keys, then the relay writer and
// reader running on the test's io_context. The test plays the agent (it
// queues events and reads the agent queue) and, where it needs one, the
// direct-path upgrade.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "../engine_test_support.h"
#include "ov/codec/encoder.h"
#include "ov/host_engine/pairing.h"
#include "ov/host_engine/registration.h"
#include "ov/host_engine/relay_connection.h"
#include "ov/host_engine/relay_reader.h"
#include "ov/host_engine/relay_writer.h"
#include "ov/host_engine/session_subkeys.h"
#include "ov/testing/test_relay.h"
#include "ov/testing/test_viewer.h"

namespace ov::host_engine::loopback {

using namespace std::chrono_literals;
using host_ipc::AgentBound;
using host_ipc::AgentEvent;
using proto::InputEvent;

inline constexpr int kWidth = 128, kHeight = 96;

// BGRA, left half blue, right half red.
inline std::vector<std::uint8_t> painted_picture() {
    std::vector<std::uint8_t> px(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            auto* p = px.data() + (y * kWidth + x) * 4;
            const bool left = x < kWidth / 2;
            p[0] = left ? 230 : 20;
            p[1] = 20;
            p[2] = left ? 20 : 230;
            p[3] = 255;
        }
    return px;
}

inline bool painted(const testing::Picture& p) {
    const auto l = p.at(p.width / 4, p.height / 2);
    const auto r = p.at(3 * p.width / 4, p.height / 2);
    return l[2] > 150 && l[0] < 100 && r[0] > 150 && r[2] < 100;
}

struct Session {
    asio::io_context io;
    std::unique_ptr<testing::TestRelay> relay;
    std::optional<RelayConnection> conn;
    std::optional<e2e_crypto::EphemeralKeypair> keypair;
    proto::PublicKey host_public{};
    std::optional<Paired> paired;
    std::vector<PairProgress> progress;
    async::Watch<bool> shutdown = async::watch<bool>(false);
    testing::TestViewer viewer;
    std::optional<codec::Encoder> encoder;

    async::Channel<RelayOut> out = async::bounded<RelayOut>(kRelayOutCapacity);
    async::Channel<SendStream> send_handover = async::bounded<SendStream>(kStreamHandOverCapacity);
    async::OneShot<RecvStream> recv_handover = async::oneshot<RecvStream>();
    async::Channel<AgentBound> agent = async::bounded<AgentBound>(64);
    async::Channel<InputEvent> input = async::bounded<InputEvent>(kInputQueueCapacity);
    test::LoopResult writer_result = std::make_shared<std::optional<Status>>();
    test::LoopResult reader_result = std::make_shared<std::optional<Status>>();

    Registration registration() const;

    // Starts the relay (unless one is running), connects and registers.
    void register_host(testing::TestRelay::Options options = {});

    // The relay's record of the next registration. The host's io keeps
    // running meanwhile: its writes leave only when it does.
    Result<testing::HostRegistration> registration_seen(std::chrono::milliseconds limit = 5s);

    // Runs the pairing wait while the viewer joins from another thread.
    Result<PairOutcome> pair(testing::TestViewer::JoinOptions join, Status* join_status = nullptr);

    testing::TestViewer::JoinOptions join_options(bool direct = false) const;

    // Keys, then the writer and the reader on the control stream.
    void start_tasks(ForwardPolicy policy = {});

    // The agent's side: events onto the relay-out queue.
    void agent_sends(AgentEvent event);
    // The next access unit of the painted picture.
    AgentEvent::Frame video(std::uint64_t pts_us, bool key);

    // Keeps the host's io running while the viewer's counters get there.
    ::testing::AssertionResult eventually(std::function<bool(const testing::ViewerStats&)> pred,
                                          std::chrono::milliseconds limit = 5s);
    Result<testing::Picture> picture_where(std::function<bool(const testing::Picture&)> pred,
                                           std::chrono::milliseconds limit = 5s);
    // The next value `take` gives, while the host's io keeps running.
    template <class Take>
    auto poll(Take take, std::chrono::milliseconds limit = 5s) -> decltype(take()) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto v = take()) return v;
            test::settle(io, 5ms);
        }
        return std::nullopt;
    }
    // The next event the reader passed on.
    std::optional<InputEvent> next_input();
    std::optional<AgentBound> next_agent_command();
    // The viewer types `text`; it comes out of the reader.
    void expect_typed(const std::string& text);
};

}  // namespace ov::host_engine::loopback
