// The first read of every local connection, with a time limit, so that a
// client that connects and says nothing cannot hold a socket's accept.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "ov/base/error.h"
#include "ov/host_ipc/hello.h"
#include "ov/host_ipc/unix_socket.h"

namespace ov::host_daemon {

asio::awaitable<Result<host_ipc::Hello>> read_hello(host_ipc::UnixSocket& socket, std::chrono::milliseconds limit);

// Shuts the sending side (the peer reads end of stream after any answer),
// then closes.
void close_connection(host_ipc::UnixSocket& socket);

}  // namespace ov::host_daemon
