// The menu-bar icon on GTK: a status icon in the desktop's tray (XEmbed),
// with its menu on the secondary button. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "ov/base/error.h"
#include "ov/platform/shell/shell.h"

namespace ov::platform::shell::gtk {

class Tray {
public:
    static Result<std::unique_ptr<Tray>> create(TrayConfig config);
    ~Tray();

    const std::string& id() const;
    Status set_image(const Image& image);
    Status set_tooltip(std::string_view text);

private:
    Tray() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::platform::shell::gtk
