// The reference the transport's bulk figure is judged against: a client and
// a server written with the QUIC library's and GnuTLS's calls only, the way
// the library's own example programs are, with none of the endpoint's code.
// Each runs its own poll loop on its own thread and socket on loopback, with
// segmentation offload on sends and receive coalescing, the same windows and
// the same congestion controller as the endpoint, so what the endpoint costs
// beyond the library shows as the difference of the two.
#pragma once

#include <cstddef>

#include "ov/transport/transport_settings.h"

namespace ov::transport::bench {

struct BareBulkFigures {
    double seconds = 0;         // first stream byte sent to last one received
    double sender_cpu_s = 0;    // the client thread, handshake included
    double receiver_cpu_s = 0;  // the server thread
};

// Sends `bytes` on one stream from the client to the server. Aborts the
// program when the pair cannot be set up: a benchmark has no one to tell.
BareBulkFigures bare_bulk(std::size_t bytes, CongestionControl cc);

}  // namespace ov::transport::bench
