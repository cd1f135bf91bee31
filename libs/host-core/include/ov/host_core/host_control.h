// Host-control execution of the in-app host: the viewer's commands that need
// a system tool, the pasteboard or the local input block run as jobs on a
// blocking pool, off the session's tasks, and answer through the session's
// result queue.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ov/async/channel.h"
#include "ov/base/error.h"
#include "ov/platform/system/system_actions.h"
#include "ov/proto/host_control.h"

namespace ov::host_core {

inline constexpr std::size_t kHostControlResultCapacity = 8;
// Jobs of one session queued or running at once, at most. They are started
// for what the viewer sends, each holding its command or its clipboard text
// (up to a whole 64 KiB record) until it has ended, and a command job until
// its result has found room: the receiver waits for room before it starts
// another, so a viewer that sends slow commands or clipboard texts faster
// than they are carried out is held back through its stream's flow control
// instead of sizing the application's memory and the pool's backlog.
inline constexpr std::size_t kHostControlJobsInFlight = 4;
using ResultSender = async::Sender<proto::HostControlResult>;

// `cmd` the command's written name; `error` the error's outermost text.
proto::HostControlResult host_control_result_for(const proto::HostControlCmd& command,
                                                 std::optional<Error> error = std::nullopt);

// What the jobs act on. Every member must be set.
struct HostControlServices {
    std::shared_ptr<platform::system::SystemActions> system;
    std::function<Status(const std::string&)> write_clipboard;
    // true blocks local input (injected input still passes), false gives it back.
    std::function<Status(bool)> set_input_disabled;
};

// The host-control job's outcome for a command run on the pool.
Status run_host_command(const HostControlServices& services, const proto::HostControlCmd& command);

// An error's outermost text, without the chain of causes.
std::string outermost(const Error& error);

namespace detail {
struct JobSlots;
}

// Starts the jobs of one session on `pool`. Input-block and input-restore
// jobs share one strand, so they run one after the other in the order they
// were started and the restore at the end runs after every earlier block.
// Clipboard writes have a strand of their own: the pasteboard ends up with
// the viewer's last text, as the viewer sent them.
//
// Every command and clipboard job counts against `in_flight_limit` from its
// start until it has ended; its starter waits for room() first. The restore
// at the end does not count: the teardown never waits for the viewer's work.
class HostControlJobs {
public:
    HostControlJobs(asio::any_io_executor pool, HostControlServices services,
                    std::size_t in_flight_limit = kHostControlJobsInFlight);

    // Returns once fewer jobs than the limit are queued or running: true,
    // or false when the wait was cancelled (the session is ending).
    asio::awaitable<bool> room() const;
    // Jobs queued or running now.
    std::size_t in_flight() const;

    // A command the input receiver does not apply inline; its one result goes
    // to `results` (waiting for room; dropped once the queue is closed).
    void start_command(proto::HostControlCmd command, ResultSender results);
    void start_clipboard_write(std::string text);
    void start_input_restore();

private:
    asio::any_io_executor pool_;
    asio::strand<asio::any_io_executor> input_block_;
    asio::strand<asio::any_io_executor> clipboard_;
    std::shared_ptr<const HostControlServices> services_;
    std::shared_ptr<detail::JobSlots> slots_;
};

}  // namespace ov::host_core
