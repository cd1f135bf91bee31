/*
 * Builds and drives a host session whose io_context moves only while one of these helpers runs it.
 * State builds up in a fixed order: registering fills the connection and the keypair, pairing adds
 * the viewer's key, and starting the tasks uses up the keypair, the control stream and the
 * receiving ends of the hand-overs. From then on the test queues agent events for the writer, and
 * the waiting helpers alternate short turns of the loop with brief checks until a deadline.
 */
#include "session_harness.h"

namespace ov::host_engine::loopback {

Registration Session::registration() const {
    Registration r;
    r.password = "pw";
    r.desired_code = "123-456-789";
    r.display_name = "Loopback Host";
    r.host_fingerprint = std::string(64, 'c');
    return r;
}

void Session::register_host(testing::TestRelay::Options options) {
    // A relay the test has already set up, say with a reserved code, is kept, and options is then
    // ignored.
    if (!relay) relay = testing::TestRelay::start(options).value();
    auto c = test::run(io, connect_to_relay(relay->address(), relay->fingerprint_hex()));
    ASSERT_TRUE(c) << c.error().to_string();
    conn.emplace(std::move(*c));
    keypair.emplace(std::move(*e2e_crypto::EphemeralKeypair::generate()));
    // Copied out because start_tasks gives the keypair away and needs the public key in the same
    // call.
    host_public = keypair->public_key();
    ASSERT_TRUE(test::run(io, host_engine::register_host(*conn, registration(), host_public)));
}

Result<testing::HostRegistration> Session::registration_seen(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        test::settle(io, 5ms);
        // The wait is short because it blocks this thread, and the host's loop stands still
        // meanwhile. The deadline is checked after the attempt, so a time-out returns the relay's
        // own error.
        auto reg = relay->wait_for_registration(1ms);
        if (reg || std::chrono::steady_clock::now() >= deadline) return reg;
    }
}

Result<PairOutcome> Session::pair(testing::TestViewer::JoinOptions join, Status* join_status) {
    // join blocks until the host has answered, and the host answers only while this thread runs
    // io, so the two need separate threads. The references captured stay valid, as joined.get()
    // comes before the return.
    auto joined = std::async(std::launch::async, [&] { return viewer.join(join, 5s); });
    auto outcome = test::run(io, wait_for_pair(*conn->control_recv, shutdown.rx,
                                               [this](const PairProgress& p) { progress.push_back(p); }));
    auto status = joined.get();
    if (join_status) *join_status = status;
    // Other outcomes leave paired as it was; start_tasks dereferences it and so needs a successful
    // pairing.
    if (outcome && std::holds_alternative<Paired>(*outcome)) paired = std::get<Paired>(*outcome);
    return outcome;
}

testing::TestViewer::JoinOptions Session::join_options(bool direct) const {
    testing::TestViewer::JoinOptions o;
    o.relay_addr = relay->address();
    o.fingerprint_hex = relay->fingerprint_hex();
    // The assigned code may differ from the desired one. Call this after registration_seen has
    // succeeded: at(0) throws without a registration.
    o.code = relay->registrations().at(0).assigned_code->display();
    o.password = "pw";
    o.direct = direct;
    return o;
}

void Session::start_tasks(ForwardPolicy policy) {
    auto keys = derive_session_subkeys(std::move(*keypair), paired->viewer_public, host_public);
    ASSERT_TRUE(keys) << keys.error().to_string();
    // A moved-from optional still counts as engaged; the reset marks the keypair as gone.
    keypair.reset();
    // The receivers move into the tasks, so this can run only once per session. agent.tx is
    // copied, and the test reads the writer's commands from agent.rx.
    writer_result = test::spawn_writer(
        io, RelayWriterInputs{std::move(keys->primary_h2v), std::move(out.rx), std::move(conn->control_send),
                              std::move(send_handover.rx), agent.tx, policy});
    reader_result =
        test::spawn_reader(io, RelayReaderInputs{std::move(keys->primary_v2h), std::move(conn->control_recv),
                                                 std::move(recv_handover.rx), std::move(input.tx)});
    // video() uses this encoder, so it works only after start_tasks.
    auto enc = codec::Encoder::open(kWidth, kHeight, 30, 1000);
    ASSERT_TRUE(enc) << enc.error().to_string();
    encoder.emplace(std::move(*enc));
}

void Session::agent_sends(AgentEvent event) {
    // try_send does not wait: a full or closed queue fails the test here.
    ASSERT_EQ(out.tx.try_send(RelayOut::Event{std::move(event)}), async::TrySend::sent);
}

AgentEvent::Frame Session::video(std::uint64_t pts_us, bool key) {
    if (key) encoder->request_keyframe();
    const auto px = painted_picture();
    // An encoder may take a picture without giving a packet yet, so the same one is fed up to ten
    // times. The key flag comes from the packet, not from the argument.
    for (int i = 0; i < 10; ++i) {
        auto packets = encoder->encode_bgra(px, kWidth * 4);
        if (packets && !packets->empty())
            return {pts_us, (*packets)[0].keyframe, std::move((*packets)[0].bytes)};
    }
    throw std::runtime_error("encoder gave no packet");
}

::testing::AssertionResult Session::eventually(std::function<bool(const testing::ViewerStats&)> pred,
                                               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        test::settle(io, 10ms);
        if (viewer.wait_for(pred, 1ms)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "viewer condition not met in time";
}

Result<testing::Picture> Session::picture_where(std::function<bool(const testing::Picture&)> pred,
                                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        test::settle(io, 10ms);
        // An error here only means no match yet, so it is dropped and the loop goes on.
        if (auto p = viewer.wait_for_frame(pred, 1ms)) return p;
    }
    return fail("no matching picture in time");
}

std::optional<InputEvent> Session::next_input() {
    return poll([this] { return input.rx.try_recv(); });
}

std::optional<AgentBound> Session::next_agent_command() {
    return poll([this] { return agent.rx.try_recv(); });
}

void Session::expect_typed(const std::string& text) {
    ASSERT_TRUE(viewer.send_input(InputEvent{InputEvent::TypeChar{text}}));
    // This takes the oldest queued event, so earlier input must have been read already or the
    // comparison fails.
    auto got = next_input();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (InputEvent{InputEvent::TypeChar{text}}));
}

}  // namespace ov::host_engine::loopback
