#include <map>

#include "ov/host_lib/commands.h"
#include "ov/proto/json.h"

namespace ov::host_lib {

namespace {

// The named arguments as the raw text of each value, so that every argument
// is read by the strict reader of its own type.
class Args {
public:
    static std::expected<Args, std::string> split(std::string_view text) {
        Args args;
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return args;
        proto::Reader r(text);
        bool first = true, more = true;
        std::string_view key;
        if (!r.begin_object("a map of command arguments"))
            return std::unexpected("invalid command arguments: " + r.error_text());
        while (r.next_key(first, more, key) && more) {
            std::string name(key);
            proto::ValueKind kind;
            if (!r.peek(kind)) break;
            size_t start = r.offset();
            if (!r.skip_value()) break;
            if (!args.values_.emplace(name, text.substr(start, r.offset() - start)).second) {
                r.fail("duplicate argument `" + name + "`");
                break;
            }
        }
        if (r.failed() || !r.finish()) return std::unexpected("invalid command arguments: " + r.error_text());
        return args;
    }

    // Decodes one argument with `read` (text -> Result<T>).
    template <class T, class Read>
    std::expected<T, std::string> get(std::string_view command, const std::string& name, Read read) const {
        auto it = values_.find(name);
        if (it == values_.end())
            return std::unexpected("command " + std::string(command) + " missing required key " + name);
        auto value = read(it->second);
        if (!value)
            return std::unexpected("invalid args `" + name + "` for command `" + std::string(command) +
                                   "`: " + value.error().to_string());
        return std::move(*value);
    }

    std::expected<std::string, std::string> text(std::string_view command, const std::string& name) const {
        return get<std::string>(command, name, [](std::string_view t) { return proto::from_json<std::string>(t); });
    }

private:
    std::map<std::string, std::string_view> values_;
};

}  // namespace

CommandResult invoke(const AppHandle& app, AppData& data, std::string_view command, std::string_view args_json) {
    auto args = Args::split(args_json);
    if (!args) return std::unexpected(args.error());
    const Args& a = *args;

    if (command == "login" || command == "signup") {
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
    return std::unexpected("unknown command " + std::string(command));
}

}  // namespace ov::host_lib
