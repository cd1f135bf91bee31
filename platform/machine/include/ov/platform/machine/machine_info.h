// What the enrolment code needs to know about the machine it runs on: the
// hardware UUID (hashed into the machine fingerprint), the computer's name,
// the environment and the user's folders. Logic is written against this
// interface; tests hand in fixed values.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/base/error.h"

namespace ov::platform::machine {

class MachineInfo {
public:
    virtual ~MachineInfo() = default;

    // The hardware UUID text exactly as the platform reports it (no change of
    // case, hyphens kept), or an error saying why it cannot be read.
    virtual Result<std::string> hardware_uuid() const = 0;
    // The name of the hardware-id source, for the warning shown when it fails.
    virtual std::string_view hardware_uuid_source() const = 0;
    // The computer's name as the system holds it, or none.
    virtual std::optional<std::string> computer_name() const = 0;
    // An environment variable's raw bytes, or none when it is unset.
    virtual std::optional<std::string> env(std::string_view name) const = 0;
    // The current user's home folder from the user database (not HOME).
    virtual std::optional<std::filesystem::path> user_database_home() const = 0;
};

struct LinuxMachineOptions {
    // Read in this order; the first that holds a non-empty value wins. The
    // machine id comes first because every user can read it: the DMI product
    // UUID is readable by root only on most systems, so preferring it would
    // give the root daemon and the user's application different
    // fingerprints for the same machine.
    std::filesystem::path machine_id_path = "/etc/machine-id";
    std::filesystem::path product_uuid_path = "/sys/class/dmi/id/product_uuid";
};

std::unique_ptr<MachineInfo> make_linux_machine_info(LinuxMachineOptions options = {});

// The home folder: HOME when set and not empty, else the user database's.
std::optional<std::filesystem::path> home_folder(const MachineInfo& machine);

// Whether bytes are valid UTF-8 (environment values that are not count as
// unset where a text is needed).
bool is_valid_utf8(std::string_view bytes);

}  // namespace ov::platform::machine
