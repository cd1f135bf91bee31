// The two values that identify this Mac to the conductor: a fingerprint that
// stays the same across launches, and a display name for the device list.
#pragma once

#include <string>

#include "ov/platform/machine/machine_info.h"

namespace ov::host_lib {

// Lower-case hexadecimal SHA-256 of the hardware UUID text as the platform
// reports it. Without a hardware UUID: a warning and a fresh random
// version-4 UUID text (not stable; callers that need one identity keep it).
std::string stable_fingerprint(const platform::machine::MachineInfo& machine);

// HOSTNAME, else COMPUTERNAME (each only when valid UTF-8; an empty value
// counts), else "My Machine".
std::string default_display_name(const platform::machine::MachineInfo& machine);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace ov::host_lib
