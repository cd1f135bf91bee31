/*
 * Builds error texts; contexts are stored innermost first and walked backwards, so the result
 * reads from the outermost step down to the cause.
 */
#include "ov/base/error.h"

#include <cstring>

namespace ov {

Error Error::from_errno(std::string_view what, int err) {
    std::string text(what);
    text += ": ";
    text += std::strerror(err);
    return Error(std::move(text));
}

std::string Error::to_string() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += cause_;
    return out;
}

}  // namespace ov
