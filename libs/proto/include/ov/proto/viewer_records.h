// Small records that the host writes into viewer-bound session frames. Only
// the viewer reads them.
#pragma once

#include <string>
#include <vector>

#include "ov/proto/file_ops.h"
#include "ov/proto/json_schema.h"

namespace ov::proto {

// Which video encoder the host uses.
struct EncoderInfo {
    std::string backend;  // the encoder's own name
    bool hardware = false;
    friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;
};

constexpr auto json_schema(type_tag<EncoderInfo>) {
    return record<EncoderInfo>("EncoderInfo", field("backend", &EncoderInfo::backend),
                               field("hardware", &EncoderInfo::hardware));
}

struct HostLockState {
    bool locked = false;
    friend bool operator==(const HostLockState&, const HostLockState&) = default;
};

constexpr auto json_schema(type_tag<HostLockState>) {
    return record<HostLockState>("HostLockState", field("locked", &HostLockState::locked));
}

// The files on the host's clipboard: a bare JSON array of entries.
using ClipboardFileList = std::vector<ClipboardFileEntry>;

}  // namespace ov::proto
