#include "ov/host_engine/relay_reader.h"

#include "engine_log.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/stream_half.h"

namespace ov::host_engine {

asio::awaitable<Status> relay_reader_decode_loop(RelayReaderInputs in) {
    const auto& log = engine_log();
    RecvStream current = std::move(in.control);
    RecvStream standby;
    bool on_direct = false;
    bool fallback_used = false;
    bool handover_taken = false;
    Status outcome;

    for (;;) {
        transport::EncryptedReceiver receiver(*current, in.key);
        auto event = co_await receiver.recv_json_with_max<proto::InputEvent>(kMaxInputEventJson);
        if (!event) {
            if (on_direct && !fallback_used && standby) {
                // A viewer that leaves, or our own end of the session, closes
                // the direct path in good order: nothing has gone wrong.
                if (transport::ended_in_good_order(event.error()))
                    log.info("direct input path closed cleanly", "reason", event.error());
                else
                    log.warn("direct input recv failed; falling back to relay", "error", event.error());
                current = std::move(standby);
                on_direct = false;
                fallback_used = true;
                continue;
            }
            outcome = fail(std::move(event).error().context("relay_reader recv_json"));
            break;
        }

        if (std::holds_alternative<proto::InputEvent::SwapMarker>(*event)) {
            if (handover_taken) {
                log.warn("relay_reader: duplicate InputEvent::SwapMarker ignored");
                continue;
            }
            handover_taken = true;
            auto direct = co_await in.recv_handover.wait();
            in.recv_handover.reset();
            if (!direct || !*direct) {
                outcome = fail("relay_reader: SwapMarker received but probe oneshot dropped");
                break;
            }
            log.info("relay_reader: swapping recv to direct stream");
            standby = std::move(current);
            current = std::move(*direct);
            on_direct = true;
            continue;
        }

        // A NaN or infinite coordinate would be written to the agent as null,
        // which its reader refuses; it never was a real position anyway.
        if (proto::has_non_finite(*event)) {
            log.debug("relay_reader: input event with a non-finite position dropped");
            continue;
        }
        auto sent = co_await in.input.send(std::move(*event));
        if (!sent) break;  // the router has ended; so does the reader
    }

    in.recv_handover.reset();
    in.input.reset();
    standby.reset();
    current.reset();
    co_return outcome;
}

}  // namespace ov::host_engine
