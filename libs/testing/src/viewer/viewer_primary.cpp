// The primary stream as a viewer must read it. One key serves the relay
// stream and the direct stream, and its counter runs on across both, so the
// records are opened in counter order whichever stream brought them:
//
//  - on the relay, until the host's swap marker;
//  - after the marker the host may still write on the relay what it had
//    queued behind it; the direct stream's first record (the keepalive)
//    opens only once those have been read;
//  - on the direct stream, until it ends;
//  - then on the relay again, where the first record may carry a later
//    counter than expected: the host's records lost with the direct path
//    used theirs up.
//
// Each stream is read ahead into a queue by a task of its own, so waiting for
// one never leaves the other inside a frame.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "ov/base/log.h"
#include "ov/transport/stream_framing.h"
#include "viewer_impl.h"

namespace ov::testing {

namespace {

// How long the viewer waits, after the swap marker, for the direct stream
// and for its first record to open.
constexpr auto kSwapWait = std::chrono::seconds(10);

}  // namespace

asio::awaitable<void> TestViewer::Impl::wait_while_paused() {
    while (reading_paused) {
        asio::steady_timer resume(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        paused_pumps.push_back(&resume);
        asio::error_code ec;
        co_await resume.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::erase(paused_pumps, &resume);
    }
}

asio::awaitable<void> TestViewer::Impl::pump_records(std::shared_ptr<transport::QuicRecvStream> stream,
                                                     std::shared_ptr<detail::RecordQueue> queue, bool direct) {
    const std::size_t max = options.max_frame_bytes + e2e_crypto::AeadKey::kTagSize;
    for (;;) {
        co_await wait_while_paused();
        auto record = co_await transport::recv_framed(*stream, max);
        if (!record) {
            if (detail::oversized(record.error()))
                fault(std::string(direct ? "direct" : "relay") + " primary stream: " + record.error().to_string());
            queue->ended = record.error().to_string();
            wake_primary();
            co_return;
        }
        queue->records.push_back(std::move(*record));
        wake_primary();
    }
}

asio::awaitable<void> TestViewer::Impl::read_primary() {
    enum class Phase { relay, swapping, direct, fallback };
    auto ex = co_await asio::this_coro::executor;
    auto relay_q = std::make_shared<detail::RecordQueue>();
    auto direct_q = std::make_shared<detail::RecordQueue>();
    bool direct_attached = false;
    asio::co_spawn(ex, pump_records(relay_recv, relay_q, false), asio::detached);

    Phase phase = Phase::relay;
    auto swap_deadline = std::chrono::steady_clock::time_point::max();
    asio::steady_timer signal(ex);

    auto end = [this](std::string why) {
        kViewerLog.info("primary stream ended", "reason", why);
        std::lock_guard lock(mu);
        primary_end = std::move(why);
        stats.primary_ended = true;
        cv.notify_all();
    };
    auto pop = [](detail::RecordQueue& q) {
        auto r = std::move(q.records.front());
        q.records.pop_front();
        return r;
    };

    for (;;) {
        if (phase == Phase::swapping && !direct_attached && !direct_offered.empty()) {
            auto d = std::move(direct_offered.front());
            direct_offered.pop_front();
            input_direct = d.send;
            direct_attached = true;
            asio::co_spawn(ex, pump_records(d.recv, direct_q, true), asio::detached);
        }

        std::optional<std::vector<std::uint8_t>> plaintext;
        bool from_direct = false;
        switch (phase) {
            case Phase::relay:
                if (!relay_q->records.empty()) {
                    auto opened = primary_h2v->open(pop(*relay_q));
                    if (!opened) {
                        fault("primary record does not open: " + std::string(e2e_crypto::message(opened.error())));
                        end("record did not open");
                        co_return;
                    }
                    plaintext = std::move(*opened);
                } else if (relay_q->ended) {
                    end(*relay_q->ended);
                    co_return;
                }
                break;
            case Phase::swapping:
                if (!relay_q->records.empty()) {
                    // Written on the relay behind the marker.
                    auto opened = primary_h2v->open(pop(*relay_q));
                    if (!opened) {
                        fault("relay record after the swap marker does not open");
                        end("record did not open");
                        co_return;
                    }
                    plaintext = std::move(*opened);
                } else if (!direct_q->records.empty()) {
                    // Opens only when no relay record is still on its way.
                    if (auto opened = primary_h2v->open(direct_q->records.front())) {
                        direct_q->records.pop_front();
                        plaintext = std::move(*opened);
                        from_direct = true;
                        phase = Phase::direct;
                        update([](ViewerStats& s) { s.on_direct = true; });
                        if (options.auto_swap_input) asio::co_spawn(ex, swap_input(), asio::detached);
                    }
                }
                if (!plaintext && std::chrono::steady_clock::now() >= swap_deadline) {
                    fault(direct_attached ? "the direct stream's first record does not open after the swap marker"
                                          : "swap marker on the relay, but the host opened no direct stream");
                    end("no direct stream after the swap marker");
                    co_return;
                }
                break;
            case Phase::direct:
                if (!direct_q->records.empty()) {
                    auto opened = primary_h2v->open(pop(*direct_q));
                    if (!opened) {
                        fault("direct primary record does not open");
                        end("record did not open");
                        co_return;
                    }
                    plaintext = std::move(*opened);
                    from_direct = true;
                } else if (direct_q->ended) {
                    // The host goes back to the relay once its direct writes
                    // fail (or, at the end of a session, finishes both).
                    kViewerLog.info("direct stream ended; reading the relay again", "reason", *direct_q->ended);
                    phase = Phase::fallback;
                    direct_q = std::make_shared<detail::RecordQueue>();
                    direct_attached = false;
                    input_direct_active = false;
                    update([](ViewerStats& s) {
                        s.on_direct = false;
                        s.input_on_direct = false;
                    });
                    continue;
                }
                break;
            case Phase::fallback:
                if (!relay_q->records.empty()) {
                    auto opened = primary_h2v->open_skipping(pop(*relay_q), options.max_counter_skip);
                    if (!opened) {
                        fault("first relay record after the fallback opens at none of the next " +
                              std::to_string(options.max_counter_skip + 1) + " counter values");
                        end("no record opened after the fallback");
                        co_return;
                    }
                    update([&](ViewerStats& s) {
                        ++s.fallbacks;
                        s.lost_records += opened->skipped;
                    });
                    plaintext = std::move(opened->plaintext);
                    phase = Phase::relay;
                } else if (relay_q->ended) {
                    end(*relay_q->ended);
                    co_return;
                }
                break;
        }

        if (!plaintext) {
            signal.expires_at(phase == Phase::swapping ? swap_deadline : std::chrono::steady_clock::time_point::max());
            primary_waiter = &signal;
            asio::error_code ec;
            co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            primary_waiter = nullptr;
            continue;
        }

        update([](ViewerStats& s) { ++s.primary_records; });
        auto frame = detail::parse_session_frame(*plaintext);
        if (!frame) {
            fault("primary stream: " + frame.error().to_string());
            continue;
        }
        if (frame->flags != detail::kFlagSwapMarker) {
            on_primary_frame(*frame, from_direct);
            continue;
        }
        update([](ViewerStats& s) { ++s.swap_markers; });
        if (phase != Phase::relay) {
            fault(from_direct ? "swap marker on the direct stream" : "second swap marker before the direct stream");
            continue;
        }
        phase = Phase::swapping;
        swap_deadline = std::chrono::steady_clock::now() + kSwapWait;
    }
}

}  // namespace ov::testing
