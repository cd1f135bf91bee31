/*
 * Converts between RFC 3339 text and DateTime without going through UTC or the C library's time
 * functions. parse reads fixed positions up to the seconds, then walks an optional fraction and
 * the required offset, and yields nothing unless the whole text fits. to_string writes the stored
 * fields back in one normal form, so a text that parses may come back spelled differently, for
 * example with "Z" for "+00:00".
 */
#include "ov/conductor_client/date_time.h"

#include <cstdio>

namespace ov::conductor_client {

namespace {

// Reads exactly n decimal digits, with no sign or blank accepted. The length is checked before any
// access, and out is written only on success.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// The month must already be 1 to 12, as it indexes the table. February has 29 days in 2024 and
// 2000 but 28 in 1900, which divides by 100 and not by 400.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<DateTime> DateTime::parse(std::string_view s) {
    DateTime t;
    // The length test comes before the first fixed index, so positions 0 to 18 exist for
    // everything after it; keep that order.
    if (!digits(s, 0, 4, t.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
        !digits(s, 8, 2, t.day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, t.hour) || s[13] != ':' ||
        !digits(s, 14, 2, t.minute) || s[16] != ':' || !digits(s, 17, 2, t.second))
        return std::nullopt;
    // The month range is tested before days_in_month uses it. A leap second, written as 60, is
    // refused.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) || t.hour > 23 ||
        t.minute > 59 || t.second > 59)
        return std::nullopt;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        size_t start = i;
        std::uint32_t nanos = 0;
        int kept = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past nanoseconds are read and dropped.
            if (kept < 9) {
                nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
                ++kept;
            }
            ++i;
        }
        if (i == start) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" leaves 25 with two digits kept, and seven
        // more tens make 250000000.
        while (kept < 9) {
            nanos *= 10;
            ++kept;
        }
        t.nanosecond = nanos;
    }
    if (i >= s.size()) return std::nullopt;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh = 0, om = 0;
        // i still points at the sign here. "+05:30" gives 330 and "-05:30" gives -330, the sign
        // covering hours and minutes together.
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        t.offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    return t;
}

std::string DateTime::to_string() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    std::string out = buf;
    if (nanosecond != 0) {
        // Padding to nine digits keeps the leading zeros that give the fraction its scale: 1000
        // becomes "000001000" and, once trimmed, "000001".
        std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(nanosecond));
        std::string frac = buf;
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    if (offset_minutes == 0) {
        out += 'Z';
    } else {
        // The sign is taken off first, since dividing a negative number would make both parts
        // negative: -330 gives 5 and 30, written "-05:30".
        int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
        out += buf;
    }
    return out;
}

}  // namespace ov::conductor_client
