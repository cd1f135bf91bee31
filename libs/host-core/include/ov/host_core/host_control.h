// Host-control execution of the in-app host: the viewer's commands that need
// a system tool, the pasteboard or the local input block run as jobs on a
// blocking pool, off the session's tasks, and answer through the session's
// result queue.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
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

// Starts the jobs of one session on `pool`. Input-block and input-restore
// jobs share one strand, so they run one after the other in the order they
// were started and the restore at the end runs after every earlier block.
class HostControlJobs {
public:
    HostControlJobs(asio::any_io_executor pool, HostControlServices services);

    // A command the input receiver does not apply inline; its one result goes
    // to `results` (waiting for room; dropped once the queue is closed).
    void start_command(proto::HostControlCmd command, ResultSender results);
    void start_clipboard_write(std::string text);
    void start_input_restore();

private:
    asio::any_io_executor pool_;
    asio::strand<asio::any_io_executor> input_block_;
    std::shared_ptr<const HostControlServices> services_;
};

}  // namespace ov::host_core
