/*
 * Gives the engine's sources one shared log target, built on first use.
 */
#pragma once

#include "ov/base/log.h"

namespace ov::host_engine {

inline const ov::log::Target& engine_log() {
    static const ov::log::Target target{"orvendal_host_engine"};
    return target;
}

}  // namespace ov::host_engine
