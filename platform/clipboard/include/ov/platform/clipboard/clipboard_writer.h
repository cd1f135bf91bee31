// Puts text on the machine's clipboard, the way a paste on this machine will
// find it. A macOS backend writes the general pasteboard; the X11 backend
// owns the CLIPBOARD and PRIMARY selections and serves them from a thread of
// its own until another client takes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ov/base/error.h"

namespace ov::platform::clipboard {

class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    // Replaces what the clipboard holds. Errors name the step that failed.
    virtual Status write_text(std::string_view text) = 0;
};

// Connects to `display_name` (":N"); the serving thread runs until the writer
// is dropped.
Result<std::unique_ptr<ClipboardWriter>> make_x11_clipboard_writer(const std::string& display_name);

}  // namespace ov::platform::clipboard
