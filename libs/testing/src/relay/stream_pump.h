// Copies one direction of a relayed stream: bytes as they come, then the
// clean end or the reset the sender gave it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ov/transport/quic_connection.h"

namespace ov::testing::detail {

struct PumpReport {
    // Called on the io thread with each chunk copied.
    std::function<void(std::uint64_t bytes)> copied;
    // Called once with how the direction ended: "finished" or an error text.
    std::function<void(std::string end)> ended;
};

asio::awaitable<void> pump_stream(std::shared_ptr<transport::QuicRecvStream> from,
                                  std::shared_ptr<transport::QuicSendStream> to, PumpReport report);

}  // namespace ov::testing::detail
