/*
 * Runs one application command by name: it splits the JSON arguments once, compares the name along
 * a chain of branches, and extracts just the arguments that branch needs. The first argument that
 * cannot be read returns its error before the command is called, so a command never starts with
 * partial input.
 */
#include "command_args.h"
#include "ov/host_lib/commands.h"

namespace ov::host_lib {


CommandResult invoke(const AppHandle& app, AppData& data, std::string_view command, std::string_view args_json) {
    // This precedes the name comparison, so malformed arguments fail even commands that take none,
    // such as logout.
    auto args = Args::split(args_json);
    if (!args) return std::unexpected(args.error());
    const Args& a = *args;

    if (command == "login" || command == "signup") {
        // The email is read first, so when both arguments are bad the email's error is the one
        // returned.
        auto email = a.text(command, "email");
        if (!email) return std::unexpected(email.error());
        auto password = a.text(command, "password");
        if (!password) return std::unexpected(password.error());
        return command == "login" ? login(app, data, *email, *password) : signup(app, data, *email, *password);
    }
    if (command == "logout") return logout(app, data);
    if (command == "auth_state") return auth_state(app, data);
    if (command == "list_my_devices") return list_my_devices(app, data);
    if (command == "register_machine") return register_machine(app, data);
    if (command == "device_state") return device_state(app, data);
    if (command == "clear_device") return clear_device(app, data);
    if (command == "provision_device") {
        auto req = a.get<ProvisionReq>(command, "req", read_provision_req);
        if (!req) return std::unexpected(req.error());
        return provision_device(app, data, *req);
    }
    if (command == "device_request_help") {
        auto req = a.get<HelpReq>(command, "req", read_help_req);
        if (!req) return std::unexpected(req.error());
        return device_request_help(app, data, *req);
    }
    if (command == "device_post_ad_hoc_password") {
        auto password = a.text(command, "password");
        if (!password) return std::unexpected(password.error());
        return device_post_ad_hoc_password(app, data, *password);
    }
    if (command == "set_conductor_url") {
        auto url = a.text(command, "url");
        if (!url) return std::unexpected(url.error());
        return set_conductor_url_command(app, data, *url);
    }
    // The dispatcher filters names against its table and handles the session commands and
    // rotate_password itself, so a name it sends arrives here only if its row has no branch above.
    return std::unexpected("unknown command " + std::string(command));
}

}  // namespace ov::host_lib
