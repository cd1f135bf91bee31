/*
 * Checks the order in which the backend search tries encoders and picture sizes, without opening a
 * real encoder. A scripted callback stands in for the open step: it records each attempt and
 * succeeds only for those a case lists. The tests then compare the recorded attempts, the size
 * that opened and the error text. They use the real platform table, so backend index 0 is
 * h264_vaapi and 1 is libx264.
 */
#include "ov/codec/backend_search.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ov::codec {
namespace {

using Call = std::tuple<std::size_t, std::uint32_t, std::uint32_t>;

struct Script {
    std::set<Call> opens;  // the attempts that succeed
    std::vector<Call> calls;

    // The attempt is recorded before its outcome is decided, so calls holds failures as well as
    // the success that ends the search.
    Result<OpenedAt> run(std::uint32_t w, std::uint32_t h) {
        const auto table = platform_backends();
        return open_first_backend(
            table, w, h, [&](std::size_t i, std::uint32_t ow, std::uint32_t oh) -> Status {
                calls.emplace_back(i, ow, oh);
                if (opens.contains({i, ow, oh})) return {};
                return fail(Error("Invalid argument").context("open_with " + std::string(table[i].name)));
            });
    }
};

// A Linux build offers what Linux has: VA-API first, libx264 last, and
// nothing of another platform's (a macOS encoder tried here would fail and
// warn on every session start).
TEST(BackendSearch, TheListIsThisPlatformsEncoders) {
    std::vector<std::string> names;
    for (const auto& backend : platform_backends()) names.emplace_back(backend.name);
    EXPECT_EQ(names, (std::vector<std::string>{"h264_vaapi", "libx264"}));
    const auto table = platform_backends();
    EXPECT_TRUE(table[0].hardware);
    EXPECT_EQ(table[0].input, InputPath::nv12_vaapi);
    EXPECT_FALSE(table[1].hardware);
    EXPECT_EQ(table[1].input, InputPath::planar_420);
    // libx264 takes a new rate while running; FFmpeg's VA-API encoder only as it opens.
    EXPECT_FALSE(table[0].rate_between_pictures);
    EXPECT_TRUE(table[1].rate_between_pictures);
    std::vector<std::pair<std::string, std::string>> x264;
    for (const auto& option : table[1].options) x264.emplace_back(option.key, option.value);
    EXPECT_EQ(x264, (std::vector<std::pair<std::string, std::string>>{{"preset", "ultrafast"},
                                                                      {"tune", "zerolatency"}}));
}

TEST(BackendSearch, TriesEvenThenSixteenAlignedSizesPerBackend) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        std::set<Call> opens;
        std::vector<Call> calls;
        std::optional<Call> opened;
    };
    // Odd sides first drop to even: 1919x1081 becomes 1918x1080. If that fails, both sides go down
    // to a multiple of 16: 1904 = 119 * 16 and 1072 = 67 * 16. At 32x32 both steps give the same
    // size, so each backend is tried once.
    const Case cases[] = {
        {"first backend at even size", 1919, 1081, {{0, 1918, 1080}}, {{0, 1918, 1080}}, Call{0, 1918, 1080}},
        {"retry at /16", 1919, 1081, {{0, 1904, 1072}}, {{0, 1918, 1080}, {0, 1904, 1072}}, Call{0, 1904, 1072}},
        {"next backend", 1920, 1080, {{1, 1920, 1080}},
         {{0, 1920, 1080}, {0, 1920, 1072}, {1, 1920, 1080}}, Call{1, 1920, 1080}},
        {"no retry when sizes agree", 32, 32, {}, {{0, 32, 32}, {1, 32, 32}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script{c.opens, {}};
        auto opened = script.run(c.w, c.h);
        EXPECT_EQ(script.calls, c.calls);
        if (c.opened) {
            ASSERT_TRUE(opened);
            EXPECT_EQ((Call{opened->backend, opened->width, opened->height}), *c.opened);
        } else {
            ASSERT_FALSE(opened);
            // When no backend opens, the error of the last one tried is what the caller gets.
            EXPECT_EQ(opened.error().to_string(), "open_with libx264: Invalid argument");
        }
    }
}

TEST(BackendSearch, RefusesSizesOutsideTheLimitsWithoutOpening) {
    struct Case {
        std::uint32_t w, h;
        std::string error;
    };
    // A side of 15 is reported as 14, so the lower limit applies after rounding to even, while the
    // sizes that are too large are reported as asked. 8192x4321 has no side over 8192 but fails on
    // its height or area.
    const Case cases[] = {
        {15, 200, "encoder dims too small: 14x200 (libx264)"},
        {200, 15, "encoder dims too small: 200x14 (libx264)"},
        {8193, 100, "encoder dims too large: 8193x100 (libx264)"},
        {8192, 4321, "encoder dims too large: 8192x4321 (libx264)"},
    };
    for (const auto& c : cases) {
        Script script;
        auto opened = script.run(c.w, c.h);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().to_string(), c.error);
        // The empty script would fail each attempt anyway; the empty call list is what shows that
        // the size was refused before any attempt.
        EXPECT_TRUE(script.calls.empty());
    }
    // The largest accepted picture, one row less than the refused 8192x4321, pins the limit as
    // inclusive.
    Script largest{{{0, 8192, 4320}}, {}};
    EXPECT_TRUE(largest.run(8192, 4320));
}

}  // namespace
}  // namespace ov::codec
