// UTF-8 well-formedness of one sequence, shared by the reader (which refuses
// ill-formed text) and the writer (which replaces it).
#pragma once

#include <cstddef>

namespace ov::proto::detail {

// The sequence that starts at p (a lead byte >= 0x80, p < end): its length
// and whether it is well formed; for an ill-formed one, the length of its
// maximal well-formed prefix (at least 1), the unit one U+FFFD stands for.
inline std::size_t utf8_span(const char* p, const char* end, bool& valid) {
    const auto b0 = static_cast<unsigned char>(p[0]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        valid = false;
        return 1;
    }
    std::size_t i = 1;
    for (; i < len && p + i != end; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) break;
    }
    valid = i == len;
    return i;
}

// Length of the well-formed sequence at p, or 0 when it is ill formed.
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
    bool valid = false;
    std::size_t n = utf8_span(p, end, valid);
    return valid ? n : 0;
}

}  // namespace ov::proto::detail
