#pragma once

namespace ov::capture {

// Makes the platform's UI toolkit usable in a background process and from
// several threads (the cursor probe needs it). The agent calls it first thing
// in main, before it starts any thread.
void ensure_appkit_loaded();

}  // namespace ov::capture
