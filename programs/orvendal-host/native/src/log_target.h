// The log target that the application library's files share.
#pragma once

#include "ov/base/log.h"

namespace ov::host_lib {

inline const log::Target kLog{"orvendal_host_lib"};

}  // namespace ov::host_lib
