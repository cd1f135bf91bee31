// Which change each decoded picture shows, and when each change was first
// shown: the painter numbers its changes 0, 1, 2, ... and records when the X
// server had made each; a picture spells the number modulo kCodes
// (coded_patch.h) and is matched to the latest change of that code made
// before it was decoded. Times are CLOCK_MONOTONIC nanoseconds, the viewer's
// and the painter's clock alike.
//
// Changes must be added in order and before the pictures that may show
// them; pictures in the order they were decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ov::line_bench {

class ChangeTimeline {
public:
    struct Change {
        std::int64_t at_ns = 0;
        std::optional<std::int64_t> first_shown_ns;
    };
    struct Picture {
        std::int64_t decoded_ns = 0;
        std::optional<std::uint64_t> change;  // the index it shows; nothing: no readable code
    };

    // Bounds on what one run keeps (a run of an hour at 30 pictures a
    // second stays well inside them); past them nothing more is recorded.
    static constexpr std::size_t kMaxChanges = 1u << 20;
    static constexpr std::size_t kMaxPictures = 1u << 22;

    // Change `index`, which must be the next one (0 first).
    void add_change(std::uint64_t index, std::int64_t at_ns);
    // The picture decoded at `decoded_ns` spelling `code` (nothing: none
    // readable). The index of the change it shows, if any.
    std::optional<std::uint64_t> add_picture(std::optional<std::uint32_t> code, std::int64_t decoded_ns);

    const std::vector<Change>& changes() const { return changes_; }
    const std::vector<Picture>& pictures() const { return pictures_; }

    struct Counts {
        std::uint64_t shown = 0;
        std::uint64_t missed = 0;       // never shown, though a later change was
        std::uint64_t never_shown = 0;  // made after the latest change shown
        std::uint64_t unreadable_pictures = 0;
    };
    // Of the changes made in [from_ns, until_ns); unreadable pictures of
    // the whole run.
    Counts counts(std::int64_t from_ns, std::int64_t until_ns) const;

private:
    std::vector<Change> changes_;
    std::vector<Picture> pictures_;
    std::optional<std::uint64_t> latest_shown_;
    std::uint64_t unreadable_ = 0;
};

}  // namespace ov::line_bench
