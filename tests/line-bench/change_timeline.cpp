/*
 * Traces each picture, which carries its change number only modulo kCodes, back to one change by
 * time, and sorts the changes by how they fared. Adding a picture searches the changes recorded so
 * far and stamps the match with its first sighting. The counts rest on those stamps and on the
 * highest index seen.
 */
#include "change_timeline.h"

#include "coded_patch.h"

namespace ov::line_bench {

void ChangeTimeline::add_change(std::uint64_t index, std::int64_t at_ns) {
    if (index != changes_.size() || changes_.size() >= kMaxChanges) return;
    changes_.push_back({at_ns, std::nullopt});
}

std::optional<std::uint64_t> ChangeTimeline::add_picture(std::optional<std::uint32_t> code, std::int64_t decoded_ns) {
    std::optional<std::uint64_t> shown;
    if (code && *code < kCodes) {
        // The latest change made before the picture, then back to the one
        // of this code.
        std::uint64_t last = changes_.size();
        while (last > 0 && changes_[last - 1].at_ns > decoded_ns) --last;
        if (last > 0) {
            const std::uint64_t latest = last - 1;
            // With latest 1300 (1300 % 1296 = 4) and code 1290, back is (4 + 1296 - 1290) % 1296 =
            // 10, so change 1290. Adding kCodes first keeps the unsigned subtraction from
            // wrapping.
            const std::uint64_t back = (latest % kCodes + kCodes - *code) % kCodes;
            if (back <= latest) shown = latest - back;
        }
    }
    if (!shown) ++unreadable_;
    if (shown) {
        auto& change = changes_[*shown];
        if (!change.first_shown_ns) change.first_shown_ns = decoded_ns;
        if (!latest_shown_ || *shown > *latest_shown_) latest_shown_ = *shown;
    }
    if (pictures_.size() < kMaxPictures) pictures_.push_back({decoded_ns, shown});
    return shown;
}

ChangeTimeline::Counts ChangeTimeline::counts(std::int64_t from_ns, std::int64_t until_ns) const {
    Counts c;
    c.unreadable_pictures = unreadable_;
    for (std::uint64_t i = 0; i < changes_.size(); ++i) {
        if (changes_[i].at_ns < from_ns || changes_[i].at_ns >= until_ns) continue;
        if (changes_[i].first_shown_ns) ++c.shown;
        else if (latest_shown_ && i < *latest_shown_) ++c.missed;
        else ++c.never_shown;
    }
    return c;
}

}  // namespace ov::line_bench
