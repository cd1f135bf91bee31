// The brokered session's agent reader, fed the fuzzer's bytes as the agent's
// end of the socket: JSON frames and binary video frames. Stand-ins for the
// audio writer and the relay writer keep what reaches them. The reader must
// end on its own, pass on exactly the frames a plain reading of the bytes
// gives (audio to the audio queue, everything else to the relay-out queue,
// in order, up to the first frame that does not read), and never allocate a
// buffer larger than the frame limit, whatever a length word announces.
//
// The first byte chooses: bit 0 the audio writer has gone from the start
// (audio is dropped, reading goes on), bit 1 the relay writer has gone (the
// reader ends at the first other event).
#include <sanitizer/allocator_interface.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "run_task.h"
#include "ov/async/channel.h"
#include "ov/base/log.h"
#include "ov/host_daemon/agent_conn.h"
#include "ov/host_daemon/broker/agent_tasks.h"
#include "ov/host_engine/relay_writer.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/host_ipc/framing.h"
#include "ov/proto/json.h"

namespace {

using ov::host_ipc::AgentEvent;
using ov::host_ipc::kBinaryFrameBit;
using ov::host_ipc::kMaxFrameBody;
using ov::host_ipc::kVideoHeaderLen;

// The largest single allocation seen while the reader runs. A JSON body is
// read into a std::string, which asks for one byte more than the body.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
constexpr std::size_t kLargestAllowed = std::size_t{kMaxFrameBody} + 1;

void on_malloc(const volatile void*, std::size_t size) {
    if (!g_watching.load(std::memory_order_relaxed)) return;
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}
void on_free(const volatile void*) {}

// What a plain reading of the bytes says the reader passes on.
struct Routed {
    std::vector<std::string> audio;  // the events as JSON, in order
    std::vector<std::string> relay;
};

std::uint32_t be32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint64_t be64(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[static_cast<std::size_t>(i)];
    return v;
}

// Reads frames until one does not read (short, too large, too small, not an
// AgentEvent); routes them as the reader must.
Routed expected_routing(std::span<const std::uint8_t> bytes, bool audio_gone, bool relay_gone) {
    Routed out;
    std::size_t pos = 0;
    while (bytes.size() - pos >= 4) {
        const std::uint32_t word = be32(bytes.subspan(pos, 4));
        const auto rest = bytes.subspan(pos + 4);
        std::optional<AgentEvent> event;
        std::size_t body = 0;
        if (word & kBinaryFrameBit) {
            body = word & ~kBinaryFrameBit;
            if (body > kMaxFrameBody || body < kVideoHeaderLen || rest.size() < body) break;
            AgentEvent::Frame frame;
            frame.pts_us = be64(rest.subspan(0, 8));
            frame.keyframe = rest[8] != 0;
            frame.data.assign(rest.begin() + kVideoHeaderLen, rest.begin() + static_cast<std::ptrdiff_t>(body));
            event.emplace(std::move(frame));
        } else {
            body = word;
            if (body > kMaxFrameBody || rest.size() < body) break;
            auto decoded = ov::proto::from_json<AgentEvent>(
                std::string_view(reinterpret_cast<const char*>(rest.data()), body));
            if (!decoded) break;
            event.emplace(std::move(*decoded));
        }
        pos += 4 + body;
        if (std::holds_alternative<AgentEvent::Audio>(event->variant())) {
            if (!audio_gone) out.audio.push_back(ov::proto::to_json(*event));
            continue;
        }
        if (relay_gone) break;
        out.relay.push_back(ov::proto::to_json(*event));
    }
    return out;
}

// A passed-on event must be one the rest of the session can take.
void check_well_formed(const AgentEvent& event) {
    if (const auto* frame = std::get_if<AgentEvent::Frame>(&event.variant()))
        ov::fuzz::check(frame->data.size() + kVideoHeaderLen <= kMaxFrameBody, "a video frame is within the limit");
    auto again = ov::proto::from_json<AgentEvent>(ov::proto::to_json(event));
    ov::fuzz::check(again.has_value(), "a passed-on event writes a form that reads back");
}

asio::awaitable<void> keep_audio(ov::async::Receiver<AgentEvent> queue, std::vector<std::string>& kept) {
    for (;;) {
        auto event = co_await queue.recv();
        if (!event) co_return;
        ov::fuzz::check(std::holds_alternative<AgentEvent::Audio>(event->variant()),
                        "only audio reaches the audio writer");
        check_well_formed(*event);
        kept.push_back(ov::proto::to_json(*event));
    }
}

asio::awaitable<void> keep_relay_out(ov::async::Receiver<ov::host_engine::RelayOut> queue,
                                     std::vector<std::string>& kept) {
    for (;;) {
        auto item = co_await queue.recv();
        if (!item) co_return;
        const auto* out = std::get_if<ov::host_engine::RelayOut::Event>(&*item);
        ov::fuzz::check(out != nullptr, "the agent reader queues events only");
        ov::fuzz::check(!std::holds_alternative<AgentEvent::Audio>(out->event.variant()),
                        "audio never goes to the relay writer");
        check_well_formed(out->event);
        kept.push_back(ov::proto::to_json(out->event));
    }
}

// The reader and both stand-ins; done once all three have ended.
asio::awaitable<void> read_all(ov::host_ipc::UnixSocket socket, bool audio_gone, bool relay_gone, Routed& got) {
    auto executor = co_await asio::this_coro::executor;
    auto conn = ov::host_daemon::agent_link::split(std::move(socket), 501);
    auto [audio_tx, audio_rx] = ov::async::bounded<AgentEvent>(ov::host_daemon::broker::kAudioQueueCapacity);
    auto [out_tx, out_rx] = ov::async::bounded<ov::host_engine::RelayOut>(ov::host_engine::kRelayOutCapacity);
    if (audio_gone) audio_rx.close();
    if (relay_gone) out_rx.close();
    auto [done_tx, done_rx] = ov::async::bounded<int>(2);
    auto keep = [](asio::awaitable<void> task, ov::async::Sender<int> done) -> asio::awaitable<void> {
        co_await std::move(task);
        auto sent = co_await done.send(1);
        (void)sent;
    };
    asio::co_spawn(executor, keep(keep_audio(std::move(audio_rx), got.audio), done_tx), asio::detached);
    asio::co_spawn(executor, keep(keep_relay_out(std::move(out_rx), got.relay), done_tx), asio::detached);
    done_tx = {};
    // The write half goes with the reader's end; the agent's side of the
    // socket sees nothing written to it.
    conn.write_half.release();
    co_await ov::host_daemon::broker::agent_reader(std::move(conn.read_half), std::move(audio_tx), std::move(out_tx));
    for (int ended = 0; ended < 2;) {
        auto one = co_await done_rx.recv();
        if (!one) break;
        ++ended;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's end-of-loop lines would flood the fuzzer's output.
    (void)ov::log::set_filter("error");
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ov::fuzz::Input::split(data, size);
    // The agent's bytes go into the socket buffer up front.
    if (!input || input->rest.size() > 65536) return 0;
    const bool audio_gone = (input->selector & 1) != 0;
    const bool relay_gone = (input->selector & 2) != 0;
    asio::io_context io;
    ov::host_ipc::UnixSocket agent(io), daemon(io);
    asio::local::connect_pair(agent, daemon);
    asio::write(agent, asio::buffer(input->rest.data(), input->rest.size()));
    agent.shutdown(ov::host_ipc::UnixSocket::shutdown_send);

    Routed got;
    g_largest.store(0, std::memory_order_relaxed);
    g_watching.store(true, std::memory_order_relaxed);
    ov::fuzz::run(io, read_all(std::move(daemon), audio_gone, relay_gone, got));
    g_watching.store(false, std::memory_order_relaxed);

    const std::size_t largest = g_largest.load(std::memory_order_relaxed);
    ov::fuzz::check(largest <= kLargestAllowed, "no allocation beyond the frame limit",
                    "largest allocation " + std::to_string(largest));
    const Routed want = expected_routing(input->rest, audio_gone, relay_gone);
    ov::fuzz::check(got.audio == want.audio, "the audio writer gets the audio events, in order");
    ov::fuzz::check(got.relay == want.relay, "the relay writer gets the other events, in order, up to the first bad frame");
    return 0;
}
