/*
 * Gives the broker's sources one shared log target, built on first use.
 */
#pragma once

#include "ov/base/log.h"

namespace ov::host_daemon::broker {

inline const log::Target& broker_log() {
    static const log::Target target{"orvendal_host_daemon::broker"};
    return target;
}

}  // namespace ov::host_daemon::broker
