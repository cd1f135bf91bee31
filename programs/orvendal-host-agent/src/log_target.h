// The log target that the agent's tasks share.
#pragma once

#include "ov/base/log.h"

namespace ov::host_agent {

inline const log::Target kLog{"orvendal_host_agent::imp"};

}  // namespace ov::host_agent
