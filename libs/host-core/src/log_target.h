/*
 * Gives host-core's sources one shared log target, built on first use.
 */
#pragma once

#include "ov/base/log.h"

namespace ov::host_core {

inline const ov::log::Target& log() {
    static const ov::log::Target target{"orvendal_host_core"};
    return target;
}

}  // namespace ov::host_core
