// The scripts the GTK backend installs in the page.
#pragma once

namespace ov::platform::shell::gtk {

// The isolated script world that alone can reach the native message handler.
inline constexpr const char* kBridgeWorld = "ovbridge";
inline constexpr const char* kBridgeHandler = "ovbridge";

// Runs in the page's own world: the API pages call.
extern const char* const kPageApiScript;
// Runs in the isolated world: relays calls to native code and events back.
extern const char* const kRelayScript;

}  // namespace ov::platform::shell::gtk
