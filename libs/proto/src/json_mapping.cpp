// Error-path helpers of the field mapping, kept out of the templates.
#include <cmath>
#include <limits>

#include "ov/proto/json.h"

namespace ov::proto::detail {

std::string concat(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a);
    s.append(b);
    return s;
}

std::string missing_field(std::string_view name) { return concat(concat("missing field `", name), "`"); }

std::string duplicate_field(std::string_view name) { return concat(concat("duplicate field `", name), "`"); }

// The ending depends on how many names there are: none, "expected `a`", "expected `a` or `b`", or
// "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string s = concat(concat("unknown variant `", name), "`, ");
    switch (names.size()) {
        case 0:
            s += "there are no variants";
            return s;
        case 1:
            // A single name is finished below the switch.
            break;
        case 2:
            s += "expected `";
            s.append(names[0]);
            s += "` or `";
            s.append(names[1]);
            s += "`";
            return s;
        default:
            s += "expected one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) s += ", ";
                s += "`";
                s.append(names[i]);
                s += "`";
            }
            return s;
    }
    s += "expected `";
    s.append(names[0]);
    s += "`";
    return s;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return concat(concat(concat("invalid length ", std::to_string(count)), ", expected "), expected);
}

// NaN fails both range comparisons and reaches the plain cast, which keeps it NaN. Infinities take
// the first branch and keep their sign.
float narrow_to_f32(double v) {
    // Beyond the largest float the cast is undefined; IEEE rounding makes
    // everything from half an ulp above the maximum an infinity.
    constexpr double kMax = std::numeric_limits<float>::max();
    // Neighbouring floats just below the maximum are 2^104 apart, so half a step is 2^103. A value
    // exactly that far above the maximum already becomes infinity, hence `>=`.
    constexpr double kHalfUlp = 0x1p103;
    if (std::fabs(v) > kMax) {
        if (std::fabs(v) >= kMax + kHalfUlp) return v > 0 ? std::numeric_limits<float>::infinity()
                                                          : -std::numeric_limits<float>::infinity();
        // Less than half a step above the maximum rounds back down to it.
        return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    }
    return static_cast<float>(v);
}

}  // namespace ov::proto::detail
