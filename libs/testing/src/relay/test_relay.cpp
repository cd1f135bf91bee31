/*
 * Runs a QUIC relay on its own io thread that pairs a viewer with a registered host and then
 * copies streams between the two connections. accept_loop spawns accept_and_serve for each
 * incoming connection, and serve reads one framed hello and passes it to register_host or
 * join_viewer. The hosts map links the two roles by session code. The host's first stream carries
 * relay messages until a viewer pairs, and spliced session bytes afterwards. Test threads set the
 * canned answers, copy out the records and block in the wait calls, all through mu and cv.
 */
#include "ov/testing/test_relay.h"

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "../io_thread.h"
#include "ov/base/log.h"
#include "ov/transport/p2p_probe.h"
#include "ov/transport/quic_endpoint.h"
#include "ov/transport/stream_framing.h"
#include "relay_wire.h"
#include "stream_pump.h"

namespace ov::testing {

namespace {

using namespace asio::experimental::awaitable_operators;
using transport::QuicConnection;
using transport::QuicRecvStream;
using transport::QuicSendStream;

const log::Target kRelayLog{"orvendal_testing::relay"};

constexpr std::size_t kMaxHello = 65536;

std::string hello_name(const wire::RelayHello& hello) { return std::string(proto::written_name(hello)); }

// A registered host waiting for (or paired with) its viewer.
struct HostSide {
    std::shared_ptr<QuicConnection> conn;
    std::shared_ptr<QuicSendStream> send;
    std::shared_ptr<QuicRecvStream> recv;
    wire::RegisterHost hello;
    std::string observed;
    // Set by join_viewer before it first suspends, so a second viewer with the same code is
    // refused. Nothing sets it back: a registration takes one viewer, even if that viewer leaves.
    bool paired = false;
};

}  // namespace

// State shared by the coroutines on the io thread and the test threads behind the public methods.
// The fields from mu down to attempts are guarded by mu.
struct TestRelay::Impl {
    explicit Impl(Options o) : options(std::move(o)), io("ov-test-relay") {}

    Options options;
    detail::IoThread io;
    std::shared_ptr<transport::QuicEndpoint> endpoint;
    transport::Fingerprint fp{};
    std::uint16_t port = 0;
    // The endpoint, fingerprint, port and address are written in start() before the TestRelay
    // exists and are not changed after that, so the getters read them without the lock.
    std::string address;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<HostRegistration> regs;
    // How many entries of regs wait_for_registration has handed out; regs[regs_returned] is the
    // next one due.
    std::size_t regs_returned = 0;
    std::vector<ViewerJoin> joins;
    // Only ever appended to, so an index from add_stream stays valid. A reference would not, as
    // the vector may reallocate.
    std::vector<RelayedStream> streams;
    std::vector<std::string> to_host, to_viewer;
    std::set<proto::SessionCode> reserved;
    std::optional<std::string> register_error;
    std::optional<std::string> refusal_after_registering;
    std::optional<HangUp> hang_up;
    std::vector<std::chrono::steady_clock::time_point> attempts;

    // io thread only
    std::map<proto::SessionCode, std::shared_ptr<HostSide>> hosts;
    // Weak, so that it does not keep a departed host alive; send_to_host then finds nothing to
    // lock and reports that no host is registered.
    std::weak_ptr<HostSide> latest_host;
    std::vector<std::weak_ptr<QuicConnection>> host_conns, viewer_conns;
    std::mt19937_64 rng{std::random_device{}()};

    // Runs f with mu held and then wakes every waiter. The mutex is not recursive, so f must not
    // call taken(), add_stream() or record() itself.
    template <class F>
    void record(F&& f) {
        std::lock_guard lock(mu);
        f();
        cv.notify_all();
    }

    // Not a coroutine itself, so that the caller's hello goes no further
    // than to_json; only the text enters the coroutine.
    asio::awaitable<Status> send_hello(QuicSendStream& send, const wire::RelayHello& hello, bool to_host_side) {
        // The name is noted before the write starts, so sent_to_host() and sent_to_viewer() also
        // list a message whose write then failed.
        record([&] { (to_host_side ? to_host : to_viewer).push_back(hello_name(hello)); });
        return send_text(send, proto::to_json(hello));
    }

    // Takes the text by value: the coroutine frame then owns the bytes the span points at until
    // send_framed is done. The stream is only referenced and must outlive the await.
    static asio::awaitable<Status> send_text(QuicSendStream& send, std::string text) {
        co_return co_await transport::send_framed(
            send, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // Sends Error, finishes the stream and closes the connection once the
    // client has had a moment to read it.
    asio::awaitable<void> refuse(std::shared_ptr<QuicConnection> conn, QuicSendStream& send, std::string message,
                                 bool to_host_side) {
        kRelayLog.info("refusing client", "reason", message);
        const wire::RelayHello error = wire::Error{message};  // named: see join_viewer
        (void)co_await send_hello(send, error, to_host_side);
        (void)co_await send.finish();
        // Whichever comes first ends the wait: two seconds, or the client closing the connection.
        // Closing straight after finish() could cut off the Error before the client has read it.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await (timer.async_wait(asio::use_awaitable) || conn->closed());
        conn->close(0, "refused");
    }

    // Ends a host's registration `how`, then holds the connection until it
    // has closed, as the host closes it once it has given up.
    asio::awaitable<void> end_without_a_word(std::shared_ptr<QuicConnection> conn, QuicSendStream& send, HangUp how) {
        kRelayLog.info("hanging up on host");
        // Resetting or finishing the stream leaves the connection open, so the wait below lasts
        // until the host itself, or drop_host(), closes it.
        if (how == HangUp::reset_stream) send.reset(0);
        if (how == HangUp::finish_stream) (void)co_await send.finish();
        if (how == HangUp::close_connection) conn->close(0, "hung up by test relay");
        (void)co_await conn->closed();
    }

    // Draws random decimal digits until the code is neither registered nor reserved. A draw of 7
    // is stored as the character '7', not as the value 7. Uses rng, so it must run on the io
    // thread.
    proto::SessionCode fresh_code() {
        for (;;) {
            proto::SessionCode::Bytes b{};
            for (auto& d : b) d = static_cast<std::uint8_t>('0' + rng() % 10);
            proto::SessionCode code(b);
            if (!taken(code)) return code;
        }
    }

    // Locks mu itself, so it cannot be called from inside record().
    bool taken(const proto::SessionCode& code) {
        std::lock_guard lock(mu);
        return hosts.contains(code) || reserved.contains(code);
    }

    std::size_t add_stream(RelayedStream s) {
        std::lock_guard lock(mu);
        streams.push_back(std::move(s));
        cv.notify_all();
        // The size is read while the lock is still held, so the index is that of the entry just
        // pushed.
        return streams.size() - 1;
    }

    // Both directions of one relayed stream.
    void splice(std::shared_ptr<QuicRecvStream> opener_recv, std::shared_ptr<QuicSendStream> opener_send,
                std::shared_ptr<QuicRecvStream> peer_recv, std::shared_ptr<QuicSendStream> peer_send,
                std::size_t index) {
        // Builds the callbacks for one direction. Forward means opener to peer: its bytes add to
        // bytes_from_opener and its end goes to end_from_opener. The callbacks keep the index, not
        // a reference, since streams may grow while the pump runs.
        auto report = [this, index](bool forward) {
            detail::PumpReport r;
            r.copied = [this, index, forward](std::uint64_t n) {
                // Takes the lock without notifying, unlike record(): no wait here depends on byte
                // counts, so waiters are not woken for each chunk.
                std::lock_guard lock(mu);
                (forward ? streams[index].bytes_from_opener : streams[index].bytes_to_opener) += n;
            };
            r.ended = [this, index, forward](std::string end) {
                record([&] { (forward ? streams[index].end_from_opener : streams[index].end_to_opener) = end; });
            };
            return r;
        };
        auto ex = io.executor();
        // The pumps run independently, so one direction can finish or be reset while the other
        // goes on copying. Each holds shared ownership of the two stream halves it uses.
        asio::co_spawn(ex, detail::pump_stream(opener_recv, peer_send, report(true)), asio::detached);
        asio::co_spawn(ex, detail::pump_stream(peer_recv, opener_send, report(false)), asio::detached);
    }

    // Every stream `from` opens is opened on `to` and spliced.
    asio::awaitable<void> relay_new_streams(std::shared_ptr<QuicConnection> from, std::shared_ptr<QuicConnection> to,
                                            RelayedStream::Opener opener) {
        for (;;) {
            auto incoming = co_await from->accept_bi();
            if (!incoming) co_return;
            auto outgoing = co_await to->open_bi();
            if (!outgoing) {
                // The other side can take no more streams, so the opener's stream is ended in both
                // directions instead of being left hanging. The loop stops too: later streams from
                // this side are not relayed.
                incoming->send.reset(0);
                incoming->recv.stop(0);
                co_return;
            }
            RelayedStream s;
            s.opener = opener;
            // The id is the one on the opener's connection; the stream opened towards the peer has
            // its own.
            s.id = incoming->recv.id();
            // The entry must exist before splice() starts the pumps, because their callbacks index
            // into streams.
            const auto index = add_stream(s);
            splice(std::make_shared<QuicRecvStream>(std::move(incoming->recv)),
                   std::make_shared<QuicSendStream>(std::move(incoming->send)),
                   std::make_shared<QuicRecvStream>(std::move(outgoing->recv)),
                   std::make_shared<QuicSendStream>(std::move(outgoing->send)), index);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<QuicConnection> conn) {
        // The first bidirectional stream a client opens is its control stream: the hello arrives
        // on it and the relay's answers go back on it.
        auto control = co_await conn->accept_bi();
        if (!control) co_return;
        auto send = std::make_shared<QuicSendStream>(std::move(control->send));
        auto recv = std::make_shared<QuicRecvStream>(std::move(control->recv));
        auto frame = co_await transport::recv_framed(*recv, kMaxHello);
        // A frame that cannot be read gets no answer, whereas one that arrives but does not parse
        // is refused with an Error.
        if (!frame) {
            kRelayLog.info("client hello unreadable", "error", frame.error());
            co_return;
        }
        auto hello = proto::from_json<wire::ClientHello>(std::span<const std::uint8_t>(*frame));
        if (!hello) {
            kRelayLog.warn("client hello malformed", "error", hello.error());
            std::string why = "malformed ClientHello: " + hello.error().to_string();
            // The role is unknown when the hello does not parse, so the Error is recorded among
            // the messages to the viewer.
            co_await refuse(conn, *send, std::move(why), false);
            co_return;
        }
        const std::string observed = transport::endpoint_text(conn->remote_address());
        if (auto* reg = std::get_if<wire::RegisterHost>(&*hello)) {
            co_await register_host(conn, send, recv, std::move(*reg), observed);
        } else if (auto* join = std::get_if<wire::JoinViewer>(&*hello)) {
            co_await join_viewer(conn, send, recv, std::move(*join), observed);
        } else {
            const bool host_side = std::holds_alternative<wire::RegisterHostWithTicket>(*hello);
            std::string why = "the test relay takes RegisterHost and JoinViewer only";
            co_await refuse(conn, *send, std::move(why), host_side);
        }
    }

    asio::awaitable<void> register_host(std::shared_ptr<QuicConnection> conn, std::shared_ptr<QuicSendStream> send,
                                        std::shared_ptr<QuicRecvStream> recv, wire::RegisterHost hello,
                                        std::string observed) {
        host_conns.push_back(conn);
        HostRegistration reg;
        reg.protocol_version = hello.protocol_version;
        reg.desired_code = hello.desired_code;
        reg.password = hello.password;
        reg.owner_device_id = hello.owner_device_id;
        reg.e2e_pubkey = hello.e2e_pubkey;
        reg.code_mode_access = hello.code_mode_access;
        reg.display_name = hello.display_name;
        reg.local_addrs = hello.local_addrs;
        reg.host_fingerprint = hello.host_fingerprint;
        reg.observed_addr = observed;

        std::optional<std::string> error, refusal;
        std::optional<HangUp> how;
        {
            // The configured answers are copied in one go, because the lock must not be held
            // across a co_await. A setter called after this point affects later registrations
            // only.
            std::lock_guard lock(mu);
            error = register_error;
            refusal = refusal_after_registering;
            how = hang_up;
        }
        // An error comes before a hang-up, and either one ends the attempt before a code is
        // assigned. The registration is still recorded, so wait_for_registration() returns refused
        // attempts as well. The refusal is used only further down, once the host has been
        // registered.
        if (error) {
            record([&] { regs.push_back(reg); });
            co_await refuse(conn, *send, *error, true);
            co_return;
        }
        if (how) {
            record([&] { regs.push_back(reg); });
            co_await end_without_a_word(conn, *send, *how);
            co_return;
        }
        wire::HostRegistered answer;
        // A desired code is granted only if it is neither in use nor reserved. Otherwise the host
        // gets a random one, and requested_was carries the code it asked for, or nothing if it
        // asked for none.
        if (hello.desired_code && !taken(*hello.desired_code)) {
            answer.code = *hello.desired_code;
        } else {
            answer.code = fresh_code();
            answer.requested_was = hello.desired_code;
        }
        reg.assigned_code = answer.code;
        reg.requested_was = answer.requested_was;

        auto side = std::make_shared<HostSide>();
        side->conn = conn;
        side->send = send;
        side->recv = recv;
        side->hello = std::move(hello);
        side->observed = observed;
        const auto code = answer.code;
        std::size_t index = 0;
        // The host entry and the record go in under one lock, so a test woken by this registration
        // can already have a viewer join with the assigned code. The index is kept to fill in
        // connection_end later.
        record([&] {
            hosts[code] = side;
            index = regs.size();
            regs.push_back(reg);
        });
        latest_host = side;
        kRelayLog.info("host registered", "code", code.display(), "host", observed);
        const wire::RelayHello registered = answer, waiting = wire::WaitingForViewer{};
        // The second message is sent only if the first was written. Both go out before any
        // refusal, so the host sees a complete registration first.
        if (!co_await send_hello(*send, registered, true) || !co_await send_hello(*send, waiting, true)) {
            conn->close(0, "write failed");
        } else if (refusal) {
            co_await refuse(conn, *send, *refusal, true);
        }
        // The code is free again once the host has gone.
        const auto why = co_await conn->closed();
        record([&] {
            regs[index].connection_end = why.to_string();
            auto it = hosts.find(code);
            // Erases the entry only while it still belongs to this host, so that another
            // registration under the same code would be left alone.
            if (it != hosts.end() && it->second == side) hosts.erase(it);
        });
    }

    // Checks the viewer's code, then whether the host is free, then the password, and records the
    // first failure as the refusal. On success it introduces the two sides to each other and
    // splices their control streams.
    asio::awaitable<void> join_viewer(std::shared_ptr<QuicConnection> conn, std::shared_ptr<QuicSendStream> send,
                                      std::shared_ptr<QuicRecvStream> recv, wire::JoinViewer hello,
                                      std::string observed) {
        viewer_conns.push_back(conn);
        ViewerJoin join;
        join.code = hello.code;
        join.password = hello.password;
        join.e2e_pubkey = hello.e2e_pubkey;
        join.local_addrs = hello.local_addrs;
        join.observed_addr = observed;

        std::shared_ptr<HostSide> host;
        {
            std::lock_guard lock(mu);
            if (auto it = hosts.find(hello.code); it != hosts.end()) host = it->second;
        }
        if (!host) {
            join.refusal = "unknown session code";
        } else if (host->paired) {
            // Both sides use the same fallback for a missing password, so a host and a viewer that
            // both send none match.
            join.refusal = "session already has a viewer";
        } else if (host->hello.password.value_or("") != hello.password.value_or("")) {
            join.refusal = "wrong password";
        }
        if (join.refusal) {
            record([&] { joins.push_back(join); });
            co_await refuse(conn, *send, *join.refusal, false);
            co_return;
        }
        // There is no co_await between the check of this flag and here on the success path, so two
        // viewers cannot both pass it.
        host->paired = true;
        join.paired = true;
        // Recorded before the pairing messages are written, so wait_for_pairing() can return while
        // they are still on their way.
        record([&] { joins.push_back(join); });
        kRelayLog.info("viewer joined", "code", hello.code.display(), "viewer", observed);

        // Each side is given the other's observed address, key and local addresses.
        // viewer_addr_for_host, when set, replaces the address the host is told, while the
        // recorded join keeps the observed one.
        wire::PeerCandidate for_viewer{host->observed, host->hello.e2e_pubkey, host->hello.local_addrs};
        wire::PeerCandidate for_host{options.viewer_addr_for_host.value_or(observed), hello.e2e_pubkey,
                                     hello.local_addrs};
        // Named messages only: GCC 12 destroys a temporary twice when it
        // builds another temporary inside a co_await expression
        // (ViewerJoined{} into a RelayHello, say).
        const wire::RelayHello joined = wire::ViewerJoined{}, connected = wire::PeerConnected{};
        const wire::RelayHello candidate_for_viewer = for_viewer, candidate_for_host = for_host;
        std::optional<wire::RelayHello> info;
        if (options.viewer_info) {
            const auto& v = *options.viewer_info;
            info = wire::ViewerInfo{v.display_name, v.phone, v.avatar};
        }
        // The viewer is told first: joined, connected, then the host's candidate. The host gets
        // connected, the optional viewer info, then the viewer's candidate. The first failed write
        // skips all the rest.
        bool ok = co_await send_hello(*send, joined, false) && co_await send_hello(*send, connected, false) &&
                  co_await send_hello(*send, candidate_for_viewer, false);
        ok = ok && co_await send_hello(*host->send, connected, true);
        if (ok && info) ok = static_cast<bool>(co_await send_hello(*host->send, *info, true));
        ok = ok && co_await send_hello(*host->send, candidate_for_host, true);
        if (!ok) {
            kRelayLog.warn("pairing messages could not be written");
            // Both connections are closed because the host is already marked as paired and could
            // take no other viewer. Its closing also lets register_host() free the code.
            conn->close(0, "pairing failed");
            host->conn->close(0, "pairing failed");
            co_return;
        }
        RelayedStream control;
        // Host and viewer each opened their own control stream to the relay; the joined pair is
        // recorded as the host's, so bytes_from_opener counts host to viewer.
        control.opener = RelayedStream::Opener::host;
        control.id = host->recv->id();
        control.control = true;
        splice(host->recv, host->send, recv, send, add_stream(control));
        auto ex = io.executor();
        // One loop for each side that may open streams, so that a stream from either is mirrored
        // on the other.
        asio::co_spawn(ex, relay_new_streams(host->conn, conn, RelayedStream::Opener::host), asio::detached);
        asio::co_spawn(ex, relay_new_streams(conn, host->conn, RelayedStream::Opener::viewer), asio::detached);
    }

    asio::awaitable<void> accept_loop() {
        // Its own reference keeps the endpoint alive while the loop is suspended in
        // next_incoming().
        auto ep = endpoint;
        for (;;) {
            auto incoming = co_await ep->next_incoming();
            if (!incoming) co_return;
            // Noted before the handshake, so connection_attempts() also counts clients whose
            // handshake fails.
            record([&] { attempts.push_back(std::chrono::steady_clock::now()); });
            // Each handshake on its own, so that one slow client holds up no
            // other and every attempt is noted as it comes.
            asio::co_spawn(io.executor(), accept_and_serve(std::move(*incoming)), asio::detached);
        }
    }

    asio::awaitable<void> accept_and_serve(transport::QuicIncoming incoming) {
        auto conn = co_await incoming.accept();
        if (conn) co_await serve(*conn);
    }

    void drop(std::vector<std::weak_ptr<QuicConnection>>& conns) {
        // The connection lists belong to the io thread, so they are walked there while the caller
        // waits. Connections that have already gone no longer lock and are skipped.
        io.run_sync([&] {
            for (auto& w : conns)
                if (auto c = w.lock()) c->close(0, "dropped by test relay");
        });
    }

    // The predicate runs with mu held, so it reads the fields directly and must not lock. It is
    // tested before any waiting, so a condition that already holds returns at once.
    template <class Pred>
    Status wait(std::chrono::milliseconds timeout, std::string what, Pred pred) {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, timeout, pred)) return {};
        return fail(what + ": timed out after " + std::to_string(timeout.count()) + " ms");
    }
};

Result<std::unique_ptr<TestRelay>> TestRelay::start() { return start(Options{}); }

Result<std::unique_ptr<TestRelay>> TestRelay::start(Options options) {
    auto impl = std::make_unique<Impl>(std::move(options));
    // Starts as a failure and is cleared only at the end of the setup. run_sync returns after the
    // lambda has run, which makes capturing by reference possible.
    Status made = fail("not started");
    impl->io.run_sync([&] {
        transport::EndpointConfig config;
        // The relay only accepts; its dialling side is never used.
        config.verifier = std::make_shared<const transport::FingerprintVerifier>(std::nullopt, transport::Fingerprint{});
        asio::error_code ec;
        const auto address = asio::ip::make_address(impl->options.bind_address, ec);
        if (ec) {
            made = fail("test relay: not an IP address: " + impl->options.bind_address);
            return;
        }
        const asio::ip::udp::endpoint bind(address, impl->options.port);
        auto ep = transport::QuicEndpoint::create(impl->io.executor(), bind, std::move(config));
        if (!ep) {
            made = fail(std::move(ep).error().context("test relay endpoint"));
            return;
        }
        impl->endpoint = *ep;
        impl->fp = transport::certificate_fingerprint(impl->endpoint->certificate_der());
        // Read back from the endpoint, not from the options: with port 0 the system picks one, and
        // clients need the real number.
        impl->port = impl->endpoint->local_addr()->port();
        impl->address = transport::endpoint_text(*impl->endpoint->local_addr());
        // Spawned after the endpoint is stored, since accept_loop() copies that pointer when it
        // starts.
        asio::co_spawn(impl->io.executor(), impl->accept_loop(), asio::detached);
        made = {};
    });
    if (!made) return fail(std::move(made).error());
    // Debug only: a front end prints its own first line.
    kRelayLog.debug("test relay listening", "address", impl->address);
    return std::unique_ptr<TestRelay>(new TestRelay(std::move(impl)));
}

TestRelay::TestRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestRelay::~TestRelay() {
    auto* impl = impl_.get();
    impl->io.shutdown([impl] {
        impl->hosts.clear();
        if (impl->endpoint) impl->endpoint->close();
    });
}

std::string TestRelay::address() const { return impl_->address; }
std::uint16_t TestRelay::port() const { return impl_->port; }
std::string TestRelay::fingerprint_hex() const { return transport::to_hex(impl_->fp); }
transport::Fingerprint TestRelay::fingerprint() const { return impl_->fp; }

// Makes taken() true for this code: a host that asks for it gets a random one instead. A host
// already registered under it is not affected.
void TestRelay::reserve_code(const proto::SessionCode& code) {
    std::lock_guard lock(impl_->mu);
    impl_->reserved.insert(code);
}

// An empty optional switches the error off again, as it does for the two setters below.
void TestRelay::answer_register_with_error(std::optional<std::string> message) {
    std::lock_guard lock(impl_->mu);
    impl_->register_error = std::move(message);
}

void TestRelay::hang_up_on_register(std::optional<HangUp> how) {
    std::lock_guard lock(impl_->mu);
    impl_->hang_up = how;
}

void TestRelay::refuse_after_registering(std::optional<std::string> message) {
    std::lock_guard lock(impl_->mu);
    impl_->refusal_after_registering = std::move(message);
}

Status TestRelay::send_to_host(std::string payload, std::chrono::milliseconds timeout) {
    auto* impl = impl_.get();
    // The pointer and payload are parameters, not captures: parameters are kept in the coroutine
    // frame, captures only in the lambda object. latest_host is read inside because it belongs to
    // the io thread.
    auto task = [](Impl* impl, std::string payload) -> asio::awaitable<Status> {
        auto host = impl->latest_host.lock();
        if (!host) co_return fail("no registered host");
        if (host->paired) co_return fail("the host has paired; its first stream carries the session now");
        // The payload is framed as it stands, with no check that it is a valid message, and is not
        // added to sent_to_host().
        co_return co_await Impl::send_text(*host->send, std::move(payload));
    };
    return impl->io.call("send to host", task(impl, std::move(payload)), timeout);
}

// Reaches the connections of all hosts that sent a RegisterHost, including those that were refused
// and are still open.
void TestRelay::drop_host() { impl_->drop(impl_->host_conns); }
void TestRelay::drop_viewer() { impl_->drop(impl_->viewer_conns); }

std::vector<HostRegistration> TestRelay::registrations() const {
    std::lock_guard lock(impl_->mu);
    return impl_->regs;
}
std::vector<std::chrono::steady_clock::time_point> TestRelay::connection_attempts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->attempts;
}
std::vector<ViewerJoin> TestRelay::joins() const {
    std::lock_guard lock(impl_->mu);
    return impl_->joins;
}
std::vector<RelayedStream> TestRelay::streams() const {
    std::lock_guard lock(impl_->mu);
    return impl_->streams;
}
std::vector<std::string> TestRelay::sent_to_host() const {
    std::lock_guard lock(impl_->mu);
    return impl_->to_host;
}
std::vector<std::string> TestRelay::sent_to_viewer() const {
    std::lock_guard lock(impl_->mu);
    return impl_->to_viewer;
}

Result<HostRegistration> TestRelay::wait_for_registration(std::chrono::milliseconds timeout) {
    auto* impl = impl_.get();
    // Hands out registrations in order of arrival, so one that came before the call is not lost.
    // After two registrations and one call, regs_returned is 1 and the next call returns regs[1]
    // at once.
    OV_CHECK(impl->wait(timeout, "wait for a host registration",
                        [impl] { return impl->regs.size() > impl->regs_returned; }));
    std::lock_guard lock(impl->mu);
    return impl->regs[impl->regs_returned++];
}

Status TestRelay::wait_for_pairing(std::chrono::milliseconds timeout) {
    auto* impl = impl_.get();
    return impl->wait(timeout, "wait for a viewer to pair", [impl] {
        // Joins are kept for good, so this stays true after the paired viewer has left.
        for (const auto& j : impl->joins)
            if (j.paired) return true;
        return false;
    });
}

Status TestRelay::wait_for_streams(std::size_t count, std::chrono::milliseconds timeout) {
    auto* impl = impl_.get();
    // The control stream recorded at pairing counts too: with two further streams opened by the
    // peers, a count of 3 is reached.
    return impl->wait(timeout, "wait for " + std::to_string(count) + " relayed streams",
                      [impl, count] { return impl->streams.size() >= count; });
}

}  // namespace ov::testing
