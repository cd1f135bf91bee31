/*
 * Receives a named call from the page, looks the name up in a fixed table and either answers it
 * before returning or moves it into a spawned task. In the task, run_task picks between
 * own_commands, the two session functions and invoke, and turns the single result into one reply.
 * The table says only where a command runs; the function behind it is chosen by comparing the name
 * again, so a new command needs both a row and a branch.
 */
#include <array>

#include "command_args.h"
#include "ov/base/log.h"
#include "ov/host_lib/commands.h"
#include "ov/host_lib/host.h"
#include "ov/host_lib/sessions.h"
#include "log_target.h"

namespace ov::host_lib {

namespace {

using platform::shell::Call;

// An at_once command runs on the thread that called dispatch, so it holds that thread until it has
// answered.
enum class Runs { at_once, as_task };

struct Command {
    std::string_view name;
    Runs runs;
};

// The complete list of what the page can call.
constexpr std::array<Command, 20> kCommands{{
    {"diag_log", Runs::at_once},
    {"check_permissions", Runs::at_once},
    {"get_rotation_policy", Runs::at_once},
    {"open_permission_pane", Runs::at_once},
    {"current_session", Runs::at_once},
    {"rotate_password", Runs::as_task},
    {"login", Runs::as_task},
    {"signup", Runs::as_task},
    {"logout", Runs::as_task},
    {"auth_state", Runs::as_task},
    {"set_conductor_url", Runs::as_task},
    {"list_my_devices", Runs::as_task},
    {"register_machine", Runs::as_task},
    {"provision_device", Runs::as_task},
    {"device_state", Runs::as_task},
    {"clear_device", Runs::as_task},
    {"device_post_ad_hoc_password", Runs::as_task},
    {"device_request_help", Runs::as_task},
    {"start_session", Runs::as_task},
    {"end_session", Runs::as_task},
}};

// The returned pointer refers into the constant table, so it stays valid for the whole run; null
// means the name is not listed.
const Command* find(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

CommandResult session_command(platform::shell::Shell& shell, Host& host, const Call& call) {
    // Ending a session takes no arguments, so it branches off before args_json is split and
    // malformed arguments cannot stop it.
    if (!host.session) return std::unexpected("command " + call.command + ": application state is not registered");
    if (call.command == "end_session") return end_session(shell, host);
    auto args = Args::split(call.args_json);
    if (!args) return std::unexpected(args.error());
    auto start = args->get<StartSessionArgs>(call.command, "args", read_start_session_args);
    if (!start) return std::unexpected(start.error());
    return start_session(shell, host, *start);
}

// A user acts on these two failures, so they reach the log with the
// address the call went to. The failure texts never carry the password or
// the login token.
void warn_failure(Host& host, std::string_view command, const std::string& error) {
    if (command == "login")
        kLog.warn("sign-in failed", "error", error, "conductor", host.data->conductor_url(host.app));
    else if (command == "start_session")
        kLog.warn("session start failed", "error", error, "conductor", host.data->conductor_url(host.app));
}

void run_task(platform::shell::Shell& shell, Host& host, Call& call) {
    // This comes before the host.data check because the command needs no application data. The
    // check then covers everything below, including warn_failure, which dereferences host.data.
    if (call.command == "rotate_password") return own_commands::rotate_password(call);
    if (!host.data) return call.reply.fail("command " + call.command + ": application state is not registered");
    const bool session = call.command == "start_session" || call.command == "end_session";
    auto result = session ? session_command(shell, host, call) : invoke(host.app, *host.data, call.command, call.args_json);
    // Logging has to come before the reply, which moves the error text out of the result.
    if (!result) warn_failure(host, call.command, result.error());
    if (result) call.reply.ok(std::move(*result));
    else call.reply.fail(std::move(result.error()));
}

}  // namespace

bool dispatch(platform::shell::Shell& shell, Host& host, Call& call) {
    const Command* command = find(call.command);
    // On false the call has been neither moved nor answered, so the reply is still the caller's to
    // give.
    if (!command) return false;
    if (command->runs == Runs::at_once) {
        if (call.command == "diag_log") own_commands::diag_log(call);
        else if (call.command == "check_permissions") own_commands::check_permissions(host, call);
        else if (call.command == "get_rotation_policy") own_commands::get_rotation_policy(host, call);
        else if (call.command == "current_session") own_commands::current_session(host, call);
        else own_commands::open_permission_pane(host, call);
        return true;
    }
    // The task owns the call; nobody waits for it and it cannot be cancelled.
    auto owned = std::make_shared<Call>(std::move(call));
    // The shell and host are captured by reference and must outlive the task.
    shell.spawn_task("ov-command", [&shell, &host, owned] { run_task(shell, host, *owned); });
    return true;
}

}  // namespace ov::host_lib
