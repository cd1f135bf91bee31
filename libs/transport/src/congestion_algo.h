// The QUIC library's name for a congestion controller.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include "ov/transport/transport_settings.h"

namespace ov::transport::detail {

inline ngtcp2_cc_algo to_cc_algo(CongestionControl cc) {
    switch (cc) {
        case CongestionControl::cubic: return NGTCP2_CC_ALGO_CUBIC;
        case CongestionControl::bbr: return NGTCP2_CC_ALGO_BBR;
        case CongestionControl::bbr2: return NGTCP2_CC_ALGO_BBR2;
    }
    return NGTCP2_CC_ALGO_CUBIC;
}

}  // namespace ov::transport::detail
