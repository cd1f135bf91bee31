// The account and device commands of the web page. Each takes its decoded
// arguments and gives its result as JSON text ("null" for a command without
// a value) or its error text exactly as the page shows it. invoke() is the
// form a command bridge calls: a command name and the JSON object of named
// arguments.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ov/host_lib/app_handle.h"
#include "ov/host_lib/device_records.h"
#include "ov/host_lib/state.h"

namespace ov::host_lib {

using CommandResult = std::expected<std::string, std::string>;

CommandResult login(const AppHandle& app, AppData& data, const std::string& email, const std::string& password);
CommandResult signup(const AppHandle& app, AppData& data, const std::string& email, const std::string& password);
CommandResult logout(const AppHandle& app, AppData& data);
CommandResult auth_state(const AppHandle& app, AppData& data);
CommandResult list_my_devices(const AppHandle& app, AppData& data);
CommandResult register_machine(const AppHandle& app, AppData& data);
CommandResult provision_device(const AppHandle& app, AppData& data, const ProvisionReq& req);
CommandResult device_state(const AppHandle& app, AppData& data);
CommandResult clear_device(const AppHandle& app, AppData& data);
CommandResult device_request_help(const AppHandle& app, AppData& data, const HelpReq& req);
CommandResult device_post_ad_hoc_password(const AppHandle& app, AppData& data, const std::string& password);
CommandResult set_conductor_url_command(const AppHandle& app, AppData& data, const std::string& url);

// Runs the named command. A missing argument, one of the wrong kind, or one
// that the JSON reader refuses is rejected before the command runs, with a
// text naming the argument and the reader's reason.
CommandResult invoke(const AppHandle& app, AppData& data, std::string_view command, std::string_view args_json);

}  // namespace ov::host_lib
