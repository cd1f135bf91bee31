/*
 * Activates the platform's UI toolkit and logs the outcome; a failure is not passed on to the
 * caller.
 */
#include "ov/capture/ui_toolkit.h"

#include "ov/base/log.h"
#include "ov/platform/screen/screen_services.h"

namespace ov::capture {

void ensure_appkit_loaded() {
    static const ov::log::Target kLog{"orvendal_capture"};
    const bool ok = platform::screen::activate_ui_toolkit();
    kLog.info("NSApplicationLoad: AppKit activated for faceless agent", "ok", ok);
}

}  // namespace ov::capture
