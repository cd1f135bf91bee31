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
    std::shared_ptr<std::optional<Status>> writer_result = std::make_shared<std::optional<Status>>();
    std::shared_ptr<std::optional<Status>> reader_result = std::make_shared<std::optional<Status>>();

    Registration registration() const {
        Registration r;
        r.password = "pw";
        r.desired_code = "123-456-789";
        r.display_name = "Loopback Host";
        r.host_fingerprint = std::string(64, 'c');
        return r;
    }

    // Starts the relay (unless one is running), connects and registers.
    void register_host(testing::TestRelay::Options options = {}) {
        if (!relay) relay = testing::TestRelay::start(options).value();
        auto c = test::run(io, connect_to_relay(relay->address(), relay->fingerprint_hex()));
        ASSERT_TRUE(c) << c.error().to_string();
        conn.emplace(std::move(*c));
        keypair.emplace(std::move(*e2e_crypto::EphemeralKeypair::generate()));
        host_public = keypair->public_key();
        ASSERT_TRUE(test::run(io, host_engine::register_host(*conn, registration(), host_public)));
    }

    // The relay's record of the next registration. The host's io keeps
    // running meanwhile: its writes leave only when it does.
    Result<testing::HostRegistration> registration_seen(std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            test::settle(io, 5ms);
            auto reg = relay->wait_for_registration(1ms);
            if (reg || std::chrono::steady_clock::now() >= deadline) return reg;
        }
    }

    // Runs the pairing wait while the viewer joins from another thread.
    Result<PairOutcome> pair(testing::TestViewer::JoinOptions join, Status* join_status = nullptr) {
        auto joined = std::async(std::launch::async, [&] { return viewer.join(join, 5s); });
        auto outcome = test::run(io, wait_for_pair(*conn->control_recv, shutdown.rx, [this](const PairProgress& p) {
            progress.push_back(p);
        }));
        auto status = joined.get();
        if (join_status) *join_status = status;
        if (outcome && std::holds_alternative<Paired>(*outcome)) paired = std::get<Paired>(*outcome);
        return outcome;
    }

    testing::TestViewer::JoinOptions join_options(bool direct = false) const {
        testing::TestViewer::JoinOptions o;
        o.relay_addr = relay->address();
        o.fingerprint_hex = relay->fingerprint_hex();
        o.code = relay->registrations().at(0).assigned_code->display();
        o.password = "pw";
        o.direct = direct;
        return o;
    }

    // Keys, then the writer and the reader on the control stream.
    void start_tasks(ForwardPolicy policy = {}) {
        auto keys = derive_session_subkeys(std::move(*keypair), paired->viewer_public, host_public);
        ASSERT_TRUE(keys) << keys.error().to_string();
        keypair.reset();
        asio::co_spawn(io, [](RelayWriterInputs in, auto o) -> asio::awaitable<void> {
            o->emplace(co_await relay_writer_loop(std::move(in)));
        }(RelayWriterInputs{std::move(keys->primary_h2v), std::move(out.rx), std::move(conn->control_send),
                            std::move(send_handover.rx), agent.tx, policy}, writer_result), asio::detached);
        asio::co_spawn(io, [](RelayReaderInputs in, auto o) -> asio::awaitable<void> {
            o->emplace(co_await relay_reader_decode_loop(std::move(in)));
        }(RelayReaderInputs{std::move(keys->primary_v2h), std::move(conn->control_recv), std::move(recv_handover.rx),
                            std::move(input.tx)}, reader_result), asio::detached);
        auto enc = codec::Encoder::open(kWidth, kHeight, 30, 1000);
        ASSERT_TRUE(enc) << enc.error().to_string();
        encoder.emplace(std::move(*enc));
    }

    // The agent's side: events onto the relay-out queue.
    void agent_sends(AgentEvent event) {
        ASSERT_EQ(out.tx.try_send(RelayOut::Event{std::move(event)}), async::TrySend::sent);
    }
    // The next access unit of the painted picture.
    AgentEvent::Frame video(std::uint64_t pts_us, bool key) {
        if (key) encoder->request_keyframe();
        const auto px = painted_picture();
        for (int i = 0; i < 10; ++i) {
            auto packets = encoder->encode_bgra(px, kWidth * 4);
            if (packets && !packets->empty()) return {pts_us, (*packets)[0].keyframe, std::move((*packets)[0].bytes)};
        }
        throw std::runtime_error("encoder gave no packet");
    }

    // Keeps the host's io running while the viewer's counters get there.
    ::testing::AssertionResult eventually(std::function<bool(const testing::ViewerStats&)> pred,
                                          std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            test::settle(io, 10ms);
            if (viewer.wait_for(pred, 1ms)) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "viewer condition not met in time";
    }
    Result<testing::Picture> picture_where(std::function<bool(const testing::Picture&)> pred,
                                           std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            test::settle(io, 10ms);
            if (auto p = viewer.wait_for_frame(pred, 1ms)) return p;
        }
        return fail("no matching picture in time");
    }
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
    std::optional<InputEvent> next_input() {
        return poll([this] { return input.rx.try_recv(); });
    }
    std::optional<AgentBound> next_agent_command() {
        return poll([this] { return agent.rx.try_recv(); });
    }
    // The viewer types `text`; it comes out of the reader.
    void expect_typed(const std::string& text) {
        ASSERT_TRUE(viewer.send_input(InputEvent{InputEvent::TypeChar{text}}));
        auto got = next_input();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (InputEvent{InputEvent::TypeChar{text}}));
    }
};

}  // namespace ov::host_engine::loopback
