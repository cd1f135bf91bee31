// The congestion controller a transport benchmark runs with: OV_BENCH_CC
// (cubic, bbr, bbr2), else the endpoint's default.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "ov/transport/transport_settings.h"

namespace ov::transport::bench {

// congestion_from_name searches this list, so a controller left out cannot be picked by name.
inline constexpr CongestionControl kAllCongestionControls[] = {CongestionControl::cubic, CongestionControl::bbr,
                                                               CongestionControl::bbr2};

// A new controller needs a case here as well as a place in the list; without one it prints as "?".
inline std::string_view congestion_name(CongestionControl cc) {
    switch (cc) {
        case CongestionControl::cubic: return "cubic";
        case CongestionControl::bbr: return "bbr";
        case CongestionControl::bbr2: return "bbr2";
    }
    return "?";
}

// The match is exact, case included.
inline std::optional<CongestionControl> congestion_from_name(std::string_view name) {
    for (auto cc : kAllCongestionControls)
        if (congestion_name(cc) == name) return cc;
    return std::nullopt;
}

// Unset and empty both give the default. An unknown name ends the program, so no run is measured
// under the wrong controller.
inline CongestionControl congestion_from_env() {
    const char* v = std::getenv("OV_BENCH_CC");
    if (!v || !*v) return TransportSettings{}.congestion_control;
    auto cc = congestion_from_name(v);
    if (!cc) {
        std::fprintf(stderr, "OV_BENCH_CC must be cubic, bbr or bbr2, not \"%s\"\n", v);
        std::exit(2);
    }
    return *cc;
}

}  // namespace ov::transport::bench
