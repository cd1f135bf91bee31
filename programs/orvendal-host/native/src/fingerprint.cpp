/*
 * Derives a machine's fingerprint from its hardware UUID and picks a display name from the
 * environment, each with a fallback. Nothing is remembered here: the random fallback differs on
 * every call, so a caller that needs a lasting value must store the first one, as
 * ensure_device_registered does.
 */
#include "ov/host_lib/fingerprint.h"

#include <openssl/evp.h>

#include "ov/base/log.h"
#include "ov/conductor_client/uuid.h"

namespace ov::host_lib {

namespace {
const ov::log::Target kFingerprintLog{"orvendal_host_lib::fingerprint"};
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, so the byte 0x4f gives "4f" and a 32-byte digest gives 64 characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

std::string stable_fingerprint(const platform::machine::MachineInfo& machine) {
    auto uuid = machine.hardware_uuid();
    if (uuid) return sha256_hex(*uuid);
    std::string message = std::string(machine.hardware_uuid_source()) + " unavailable; using random fingerprint";
    kFingerprintLog.warn(message, "err", uuid.error());
    return conductor_client::Uuid::random_v4().to_string();
}

std::string default_display_name(const platform::machine::MachineInfo& machine) {
    // A value that is not valid UTF-8 counts as missing, and the next name is tried.
    for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
        auto value = machine.env(name);
        if (value && platform::machine::is_valid_utf8(*value)) return *value;
    }
    return "My Machine";
}

}  // namespace ov::host_lib
