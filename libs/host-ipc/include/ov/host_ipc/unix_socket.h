// The connected Unix stream socket that both local links run on. The daemon,
// the agent and the application drive it from Asio coroutines: at most one
// task reads and one task writes at a time, and on a multi-threaded runtime
// both run on the socket's strand, since an Asio socket is not safe for
// concurrent calls from several threads.
#pragma once

#include <asio/local/stream_protocol.hpp>

namespace ov::host_ipc {

using UnixSocket = asio::local::stream_protocol::socket;

}  // namespace ov::host_ipc
