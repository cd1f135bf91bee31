/*
 * Appends members to a log text, opening the brace at the first.
 */
#include "debug_form.h"


namespace ov::host_ipc::detail {

DebugForm& DebugForm::raw(std::string_view name, std::string_view value) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
}

std::string DebugForm::finish() {
    std::string out = out_;
    // Without members, the bare name is the result.
    if (any_) out += " }";
    return out;
}

}  // namespace ov::host_ipc::detail
