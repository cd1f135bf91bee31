// Starting and ending the page's session: the checks, the relay from the
// conductor, then either the daemon (when the link is up) or a runner inside
// this process; ending stops both, the heartbeat, and tells the conductor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ov/base/error.h"
#include "ov/host_lib/commands.h"
#include "ov/host_lib/host.h"
#include "ov/host_lib/in_process.h"
#include "ov/host_lib/session_event.h"
#include "ov/platform/shell/shell.h"

namespace ov::host_lib {

struct StartSessionArgs {
    struct Ticket {
        std::optional<std::string> password;
    };
    struct Anonymous {
        std::optional<std::string> password;
        std::optional<std::string> desired_code;
    };
    std::variant<Ticket, Anonymous> mode;
};

// The page's `args` object, tagged by "mode"; other keys are ignored.
Result<StartSessionArgs> read_start_session_args(std::string_view json);
// `Ticket { password: Some("***") }`, `Anonymous { password: None, desired_code: Some("***") }`:
// neither the password nor the code shows.
std::string debug_form(const StartSessionArgs& args);

// The page event of one report (none for reports the page does not show).
std::optional<SessionEvent> event_for(const RunnerReport& report, const std::optional<std::string>& password);

// Makes the status callback and hands both to `runner`; the runner's handle.
// The callback's events pass `reports` and become `session`'s latest.
TaskHandle spawn_in_process_session(platform::shell::Shell& shell, std::shared_ptr<SessionState> session,
                                    const InProcessRunner& runner, InProcessParams params,
                                    std::shared_ptr<ReportGate> reports);

CommandResult start_session(platform::shell::Shell& shell, Host& host, const StartSessionArgs& args);
CommandResult end_session(platform::shell::Shell& shell, Host& host);

// A session is started under the device's identity of that moment: the
// credential of its relay-connect and heartbeat, the device id it registers
// as. From this call on, each change of host.data's identity (a binding by
// install token or by the deployment file, clear_device, a registration
// under another user) ends the in-process session and the heartbeat started
// under the old one, whatever the session is doing, and tells the page idle
// so that it starts anew. A session the daemon runs is the daemon's and goes
// on. For the setup step, once host.data and host.session are made.
void follow_device_identity(platform::shell::Shell& shell, Host& host);

// Once the shell's loop has returned, before the shell goes: stops the tasks
// that report through it (the daemon link, an in-process session, the device
// heartbeat) and waits for each to end. A session the daemon runs goes on.
void shut_down(Host& host);

}  // namespace ov::host_lib
