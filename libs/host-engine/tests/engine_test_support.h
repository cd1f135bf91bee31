// Shared pieces of the engine tests: running coroutines to completion, key
// pairs that open each other's records, and a viewer-side reader of sealed
// frames on an in-memory stream.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ov/e2e_crypto/aead_key.h"
#include "ov/e2e_crypto/ephemeral_keypair.h"
#include "ov/e2e_crypto/transcript.h"
#include "ov/host_engine/relay_reader.h"
#include "ov/host_engine/relay_writer.h"
#include "ov/host_engine/session_frame.h"
#include "ov/proto/json.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/memory_stream.h"
#include "ov/transport/stream_framing.h"

namespace ov::e2e_crypto {
// Moves a key's counter, as a viewer does when it looks for the next record
// after records were lost.
struct AeadKeyTestPeer {
    static void set_counter(AeadKey& key, std::uint64_t counter) { key.counter_ = counter; }
};
}  // namespace ov::e2e_crypto

namespace ov::host_engine::test {

using namespace std::chrono_literals;

// Runs `task` and whatever else is queued on `io` until `task` completes;
// throws when that takes longer than `limit`, and rethrows what `task` threw.
// (engine_test_support.cpp: the spawning is compiled once for all results.)
void run_void(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit);

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    // Shared with the frame: a task that ran out of time may still end later.
    auto out = std::make_shared<std::optional<T>>();
    run_void(io, [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
        o->emplace(co_await std::move(t));
    }(std::move(task), out), limit);
    return std::move(**out);
}

// The writer and the reader, run on `io` as a session runs them; each
// result is filled in when its loop returns.
using LoopResult = std::shared_ptr<std::optional<Status>>;
LoopResult spawn_writer(asio::io_context& io, RelayWriterInputs inputs);
LoopResult spawn_reader(asio::io_context& io, RelayReaderInputs inputs);

// Lets queued work run for a moment.
inline void settle(asio::io_context& io, std::chrono::milliseconds d = 20ms) {
    io.restart();
    io.run_for(d);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

inline e2e_crypto::AeadKey key(std::uint8_t seed = 7) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(seed);
    return std::move(*e2e_crypto::AeadKey::from_raw(raw));
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The viewer's end of one host-to-viewer stream: opens each record with its
// own copy of the key and gives the session frame inside.
struct ViewerEnd {
    std::unique_ptr<transport::RecvHalf> recv;
    e2e_crypto::AeadKey key = test::key();

    asio::awaitable<Result<std::vector<std::uint8_t>>> next_plaintext() {
        transport::EncryptedReceiver r(*recv, key);
        co_return co_await r.recv(64u << 20);
    }
};

struct Frame {
    FrameHeader header;
    std::vector<std::uint8_t> payload;
    std::string text() const { return {payload.begin(), payload.end()}; }
};

// Reads one record on `stream`, opens it with `key` and reads the frame.
inline asio::awaitable<Result<Frame>> read_frame(transport::RecvHalf& stream, e2e_crypto::AeadKey& key) {
    transport::EncryptedReceiver r(stream, key);
    auto plain = co_await r.recv(64u << 20);
    if (!plain) co_return std::unexpected(plain.error());
    auto view = parse_frame(*plain);
    if (!view) co_return std::unexpected(view.error());
    co_return Frame{view->header, {view->payload.begin(), view->payload.end()}};
}

inline asio::awaitable<Result<Frame>> next_frame(ViewerEnd& viewer) {
    auto plain = co_await viewer.next_plaintext();
    if (!plain) co_return std::unexpected(plain.error());
    auto view = parse_frame(*plain);
    if (!view) co_return std::unexpected(view.error());
    co_return Frame{view->header, {view->payload.begin(), view->payload.end()}};
}

// The viewer side of a stream the host writes, over memory.
struct HostStream {
    std::unique_ptr<transport::SendHalf> send;
    ViewerEnd viewer;
};
inline HostStream host_stream(asio::io_context& io, std::size_t chunks = 64) {
    auto pipe = transport::make_memory_pipe(io.get_executor(), chunks);
    return {std::move(pipe.send), ViewerEnd{std::move(pipe.recv)}};
}

// A viewer-to-host stream: the test seals as the viewer would.
struct ViewerStream {
    std::unique_ptr<transport::SendHalf> send;
    std::unique_ptr<transport::RecvHalf> recv;  // what the host reads
    e2e_crypto::AeadKey key = test::key();

    template <class T>
    asio::awaitable<Status> send_json(const T& message) {
        transport::EncryptedSender s(*send, key);
        co_return co_await s.send_json(message);
    }
    asio::awaitable<Status> send_raw(std::span<const std::uint8_t> plaintext) {
        transport::EncryptedSender s(*send, key);
        co_return co_await s.send(plaintext);
    }
};
inline ViewerStream viewer_stream(asio::io_context& io, std::size_t chunks = 64) {
    auto pipe = transport::make_memory_pipe(io.get_executor(), chunks);
    return {std::move(pipe.send), std::move(pipe.recv)};
}

// The viewer's side of the key schedule, written out from the format: the
// same transcript (viewer's key first), the same labels, the directions
// used the other way round.
struct ViewerKeys {
    std::vector<e2e_crypto::AeadKey> h2v;  // primary, fileop, audio, audio-direct: the viewer opens with these
    std::vector<e2e_crypto::AeadKey> v2h;  // primary, fileop, audio: the viewer seals with these
};

inline ViewerKeys viewer_keys(e2e_crypto::EphemeralKeypair viewer, const e2e_crypto::PublicKey& host_public) {
    const auto viewer_public = viewer.public_key();
    e2e_crypto::Transcript t;
    t.update(std::string_view("ov-e2e-handshake-transcript-1"));
    const std::uint8_t zero = 0;
    t.update(std::span(&zero, 1));
    const std::array<std::uint8_t, 4> version{0, 0, 0, 4};
    t.update(version);
    t.update(viewer_public);
    t.update(host_public);
    auto parents = std::move(*std::move(viewer).finish(host_public, std::move(t)));
    auto sub = [](const e2e_crypto::AeadKey& k, std::string_view label) {
        return std::move(*k.derive_subkey(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())));
    };
    ViewerKeys out;
    for (auto label : {"primary", "fileop", "audio", "audio-direct"}) out.h2v.push_back(sub(parents.h2v, label));
    for (auto label : {"primary", "fileop", "audio"}) out.v2h.push_back(sub(parents.v2h, label));
    return out;
}

}  // namespace ov::host_engine::test
