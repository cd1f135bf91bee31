// The named arguments of one page call, each kept as the raw text of its
// value so that every argument is read by the strict reader of its own type.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "ov/proto/json.h"

namespace ov::host_lib {

// Holds views into the text given to split, not copies, so that text must outlive this object.
class Args {
public:
    static std::expected<Args, std::string> split(std::string_view text) {
        Args args;
        // Blank text counts as a call without arguments and is no error.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return args;
        proto::Reader r(text);
        bool first = true, more = true;
        std::string_view key;
        if (!r.begin_object("a map of command arguments"))
            return std::unexpected("invalid command arguments: " + r.error_text());
        // The loop ends when a read fails or when no key is left. Both ways lead to the check
        // below, which tells them apart by the reader's state and also refuses text left over
        // after the object.
        while (r.next_key(first, more, key) && more) {
            std::string name(key);
            proto::ValueKind kind;
            if (!r.peek(kind)) break;
            size_t start = r.offset();
            if (!r.skip_value()) break;
            // The view spans exactly the skipped value, so a string keeps its quotes and escapes
            // for its own reader. emplace does not overwrite, which is how a repeated name is
            // noticed.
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
        // A missing key is reported before read runs, so even an argument whose type could be
        // empty has to be present.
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


}  // namespace ov::host_lib
