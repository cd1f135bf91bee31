#include "ov/codec/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "h264_decoder.h"
#include "ov/base/log.h"
#include "ov/codec/bgra_scaler.h"
#include "ov/testing/fixtures.h"

namespace ov::codec {
namespace {

using testing::H264Decoder;
using testing::painted_picture;
using testing::psnr_bgra;

constexpr std::uint32_t kW = 192, kH = 128;

// The test machine has no graphics device: the search goes straight to
// libx264, without a warning about an encoder this machine cannot have.
TEST(Encoder, OpensLibx264QuietlyWhereNoHardwareEncoderAnswers) {
    ov::testing::TempDir dir;
    const auto file = dir.path() / "log.txt";
    ASSERT_TRUE(ov::log::init(
        {.filter = "info", .file_path = file.string(), .color = false, .flush_every_line = true}));
    for (int session = 0; session < 2; ++session) {
        auto encoder = Encoder::open(kW + 1, kH + 1, 30, 1000);
        ASSERT_TRUE(encoder) << encoder.error().to_string();
        EXPECT_EQ(encoder->backend(), "libx264");
        EXPECT_FALSE(encoder->hardware());
        EXPECT_EQ(encoder->width(), kW);
        EXPECT_EQ(encoder->height(), kH);
    }
    (void)ov::log::init({.filter = "info", .file_path = "", .color = false});
    std::ifstream in(file);
    std::string line;
    int opened = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(line.find(" warn"), std::string::npos) << line;
        EXPECT_EQ(line.find("videotoolbox"), std::string::npos) << line;
        if (line.find("encoder opened") != std::string::npos) ++opened;
    }
    EXPECT_EQ(opened, 2);
}

TEST(Encoder, EveryQualityDecodesBackToThePictureWithKeyFramesWhereAsked) {
    const std::pair<std::uint32_t, double> qualities[] = {{1000, 25.0}, {2500, 30.0}, {5000, 35.0}};
    for (auto [kbps, min_psnr] : qualities) {
        SCOPED_TRACE(kbps);
        auto encoder = Encoder::open(kW, kH, 30, kbps);
        ASSERT_TRUE(encoder);
        H264Decoder decoder;
        std::vector<bool> keys;
        double last_psnr = 0;
        for (int i = 0; i < 20; ++i) {
            if (i == 10) encoder->request_keyframe();
            const auto picture = painted_picture(kW, kH, kW * 4, 2 * i);
            auto packets = encoder->encode_bgra(picture, kW * 4);
            ASSERT_TRUE(packets) << packets.error().to_string();
            for (const auto& p : *packets) {
                keys.push_back(p.keyframe);
                auto decoded = decoder.decode(p.bytes);
                for (const auto& d : decoded) last_psnr = psnr_bgra(d, kW, kH, picture.data(), kW * 4);
            }
        }
        // One packet per picture with these settings.
        ASSERT_EQ(keys.size(), 20u);
        for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], i == 0 || i == 10) << "packet " << i;
        EXPECT_EQ(decoder.width, static_cast<int>(kW));
        EXPECT_GE(last_psnr, min_psnr);
    }
}

TEST(Encoder, PaddedPackedAndLargerPicturesEncodeTheSamePixels) {
    auto encode = [](const std::vector<std::uint8_t>& data, std::size_t stride) {
        auto encoder = Encoder::open(kW, kH, 30, 2500);
        EXPECT_TRUE(encoder);
        auto packets = encoder->encode_bgra(data, stride);
        EXPECT_TRUE(packets && packets->size() == 1);
        return packets->at(0).bytes;
    };
    const auto packed = painted_picture(kW, kH, kW * 4);
    const auto reference = encode(packed, kW * 4);
    // Row padding, and a picture larger than the encoder (cropped to its top-left corner).
    auto padded = painted_picture(kW, kH, kW * 4 + 36);
    EXPECT_EQ(encode(padded, kW * 4 + 36), reference);
    auto larger = painted_picture(kW + 40, kH + 24, (kW + 40) * 4);
    auto big_px = painted_picture(kW, kH, (kW + 40) * 4);  // same pixels at top-left, other stride
    for (std::uint32_t y = 0; y < kH; ++y)
        std::copy_n(big_px.begin() + y * (kW + 40) * 4, kW * 4, larger.begin() + y * (kW + 40) * 4);
    EXPECT_EQ(encode(larger, (kW + 40) * 4), reference);
}

// The conversion before the encoder works on a full-screen picture in bands:
// every row must come back, the rows at the bands' seams among them, at sizes
// that split into bands evenly and at sizes that do not.
TEST(Encoder, EveryRowOfAFullScreenPictureComesBack) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1920, 1080}, {1918, 1078}, {1366, 768}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // Flat stripes of six rows (4:2:0 colour covers rows in pairs), each a
        // colour of its own, over a gradient across the row: a row lost,
        // repeated or shifted changes its colour.
        const std::size_t stride = std::size_t{w} * 4 + 64;
        std::vector<std::uint8_t> picture(stride * h);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                auto* p = picture.data() + y * stride + x * 4;
                const std::uint32_t stripe = y / 6;
                p[0] = static_cast<std::uint8_t>(80 + stripe % 5 * 24);
                p[1] = static_cast<std::uint8_t>(80 + stripe * 3 % 5 * 24);
                p[2] = static_cast<std::uint8_t>(64 + x * 128 / w);
                p[3] = 0xFF;
            }
        auto encoder = Encoder::open(w, h, 30, 5000);
        ASSERT_TRUE(encoder);
        H264Decoder decoder;
        std::vector<std::uint8_t> decoded;
        for (int i = 0; i < 3 && decoded.empty(); ++i) {
            auto packets = encoder->encode_bgra(picture, stride);
            ASSERT_TRUE(packets) << packets.error().to_string();
            for (const auto& p : *packets)
                for (auto& d : decoder.decode(p.bytes)) decoded = std::move(d);
        }
        ASSERT_EQ(decoded.size(), std::size_t{w} * h * 4);
        int worst_row = -1;
        double worst = 0;
        for (std::uint32_t y = 0; y < h; ++y) {
            double sum = 0;
            for (std::uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    sum += std::abs(double(decoded[(y * w + x) * 4 + c]) - picture[y * stride + x * 4 + c]);
            const double mean = sum / (double(w) * 3);
            if (mean > worst) worst = mean, worst_row = static_cast<int>(y);
        }
        EXPECT_LE(worst, 8.0) << "row " << worst_row;
    }
}

// Fresh detail (noise) over a rectangle of a packed BGRA picture.
void add_detail(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x0, std::uint32_t y0,
                std::uint32_t x1, std::uint32_t y1, int seed) {
    std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(seed + 1);
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) {
            state = state * 1664525u + 1013904223u;
            auto* p = px.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(state >> 8);
            p[1] = static_cast<std::uint8_t>(state >> 16);
            p[2] = static_cast<std::uint8_t>(state >> 24);
        }
}

// A busy screen: a soft background with a patch of fresh detail in every
// picture, so that every picture needs more bits than any of these rates gives.
std::vector<std::uint8_t> busy_picture(std::uint32_t w, std::uint32_t h, int index) {
    auto px = painted_picture(w, h, std::size_t{w} * 4, index);
    add_detail(px, w, w / 4, h / 4, w * 3 / 4, h * 3 / 4, index);
    return px;
}

// A new target moves the running encoder within a few pictures, down to the
// line's shape and back up to the ceiling's, and makes no key frame: key
// frames come at the two-second group boundaries only.
TEST(Encoder, NewBitRateTakesHoldWithinAFewPicturesWithoutAKeyFrame) {
    constexpr std::uint32_t w = 640, h = 360;
    auto encoder = Encoder::open(w, h, 30, 5000);
    ASSERT_TRUE(encoder);
    std::vector<std::size_t> sizes;
    std::vector<int> keys;
    for (int i = 0; i < 180; ++i) {
        if (i == 70) {
            EXPECT_TRUE(encoder->set_bitrate(1000, RateShape::line));
        }
        if (i == 130) {
            EXPECT_TRUE(encoder->set_bitrate(5000, RateShape::ceiling));
        }
        auto packets = encoder->encode_bgra(busy_picture(w, h, i), std::size_t{w} * 4);
        ASSERT_TRUE(packets) << packets.error().to_string();
        ASSERT_EQ(packets->size(), 1u);
        sizes.push_back(packets->front().bytes.size());
        if (packets->front().keyframe) keys.push_back(i);
    }
    auto kbps = [&](int from, int to) {
        std::size_t bytes = 0;
        for (int i = from; i < to; ++i) bytes += sizes[i];
        return double(bytes) * 8 / 1000 / ((to - from) / 30.0);
    };
    const double high = kbps(10, 60), low = kbps(80, 120), up = kbps(145, 180);
    EXPECT_GT(high, 3000) << "the picture is not busy enough for this test";
    EXPECT_LT(low, 1500);
    EXPECT_LT(low, high / 2);
    EXPECT_GT(up, 2 * low);
    EXPECT_EQ(keys, (std::vector<int>{0, 60, 120}));
    EXPECT_EQ(encoder->bitrate_kbps(), 5000u);
}

// A detailed still screen at the lowest rate. Whether the encoder opened on
// a line, took a line's rate while running, or keeps the quality's own rate,
// its key frame takes the line for about a fifth of a second of the rate,
// not for the second and more it takes unbounded; and it still decodes to
// the picture.
TEST(Encoder, KeyFrameOfADetailedScreenIsBoundedByTheRate) {
    constexpr std::uint32_t w = 640, h = 360;
    auto picture = painted_picture(w, h, std::size_t{w} * 4);
    add_detail(picture, w, 0, 0, w, h, 0);
    const struct {
        const char* what;
        RateShape opened;
        std::optional<RateShape> then;
    } cases[] = {{"opened on a line", RateShape::line, std::nullopt},
                 {"moved to a line", RateShape::ceiling, RateShape::line},
                 {"at the ceiling", RateShape::ceiling, std::nullopt}};
    for (const auto& c : cases) {
        auto encoder = Encoder::open(w, h, 30, 1000, c.opened);
        ASSERT_TRUE(encoder);
        if (c.then) {
            EXPECT_TRUE(encoder->set_bitrate(1000, *c.then));
        }
        auto packets = encoder->encode_bgra(picture, std::size_t{w} * 4);
        ASSERT_TRUE(packets && packets->size() == 1);
        ASSERT_TRUE(packets->front().keyframe);
        // 0.4 s of 1000 kb/s (the buffer holds 0.2 s); unbounded it is
        // over 1 s.
        EXPECT_LE(packets->front().bytes.size(), 50'000u) << c.what;
        H264Decoder decoder;
        const auto decoded = decoder.decode(packets->front().bytes);
        ASSERT_EQ(decoded.size(), 1u) << c.what;
        EXPECT_EQ(decoder.width, static_cast<int>(w));
    }
}

// Bytes of each picture's access units, and which pictures were key frames.
struct Encoded {
    std::vector<std::size_t> sizes;
    std::vector<int> keys;
};

Status encode_into(Encoder& encoder, const std::vector<std::uint8_t>& picture, std::uint32_t w, Encoded& out) {
    auto packets = encoder.encode_bgra(picture, std::size_t{w} * 4);
    if (!packets) return fail(std::move(packets.error()));
    std::size_t bytes = 0;
    for (const auto& p : *packets) {
        bytes += p.bytes.size();
        if (p.keyframe) out.keys.push_back(static_cast<int>(out.sizes.size()));
    }
    out.sizes.push_back(bytes);
    return {};
}

// The rate asked falls to a tenth of the ceiling for seconds, as at the
// start of a session on a slow line, and climbs back to the ceiling. Every
// second of video after the first, key frames included, holds at most a
// fifth more than the rate asked in it: nothing is made up at the ceiling
// for what the low rate left unspent, and each new rate holds within the
// second it is asked in. Back at the ceiling the encoder spends it again.
TEST(Encoder, EverySecondKeepsWithinTheRateAskedAfterAClimbFromALowRate) {
    constexpr std::uint32_t w = 640, h = 360;
    const std::pair<std::uint32_t, RateShape> seconds[] = {
        {5000, RateShape::ceiling}, {500, RateShape::line},      {500, RateShape::line},
        {1500, RateShape::line},    {3300, RateShape::line},     {5000, RateShape::ceiling},
        {5000, RateShape::ceiling}, {5000, RateShape::ceiling}, {5000, RateShape::ceiling}};
    auto encoder = Encoder::open(w, h, 30, seconds[0].first, seconds[0].second);
    ASSERT_TRUE(encoder);
    Encoded out;
    int index = 0;
    for (const auto& [kbps, shape] : seconds) {
        EXPECT_TRUE(encoder->set_bitrate(kbps, shape));
        for (int i = 0; i < 30; ++i, ++index) ASSERT_TRUE(encode_into(*encoder, busy_picture(w, h, index), w, out));
    }
    for (std::size_t s = 1; s < std::size(seconds); ++s) {
        std::size_t bytes = 0;
        for (std::size_t i = s * 30; i < s * 30 + 30; ++i) bytes += out.sizes[i];
        const double kbps = double(bytes) * 8 / 1000;
        EXPECT_LE(kbps, 1.2 * seconds[s].first) << "second " << s;
        if (s + 2 >= std::size(seconds)) {
            EXPECT_GE(kbps, 0.8 * seconds[s].first) << "second " << s;
        }
    }
}

// A text-like desktop: a title bar, a side panel and lines of glyphs from a
// small alphabet on white, as a document or a terminal shows.
std::vector<std::uint8_t> text_picture(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4, 0xFF);
    std::uint32_t state = 12345;
    auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
    std::uint64_t glyphs[64];
    for (auto& g : glyphs) {
        g = 0;
        for (int k = 0; k < 12; ++k) g |= std::uint64_t{1} << (next() % 35);
    }
    auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t shade) {
        std::fill_n(px.data() + (std::size_t{y} * w + x) * 4, 3, shade);
    };
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            if (y < 28 || x < w / 6) put(x, y, y < 28 ? 0x48 : 0xEC);
    for (std::uint32_t row = 40; row + 9 < h; row += 18) {
        if (next() % 7 == 0) continue;
        const std::uint32_t x0 = row % 3 == 0 ? 12 : w / 6 + 16;
        const std::uint32_t end = x0 + 200 + next() % (w - x0 - 220);
        for (std::uint32_t x = x0; x + 6 < end; x += 7) {
            if (next() % 6 == 0) continue;
            const std::uint64_t g = glyphs[next() % 64];
            for (std::uint32_t gy = 0; gy < 7; ++gy)
                for (std::uint32_t gx = 0; gx < 5; ++gx)
                    if ((g >> (gy * 5 + gx)) & 1) put(x + gx, row + gy, 0x20);
        }
    }
    return px;
}

// A still detailed desktop at the ceiling: the key frame that follows a
// still spell takes about the whole buffer, and the text stays readable.
TEST(Encoder, KeyFrameOfAStillDesktopAtTheCeilingIsSharp) {
    constexpr std::uint32_t w = 1280, h = 720;
    const auto picture = text_picture(w, h);
    auto encoder = Encoder::open(w, h, 30, 5000, RateShape::ceiling);
    ASSERT_TRUE(encoder);
    H264Decoder decoder;
    std::optional<double> psnr;
    std::size_t key_bytes = 0;
    for (int i = 0; i <= 60 && !psnr; ++i) {
        auto packets = encoder->encode_bgra(picture, std::size_t{w} * 4);
        ASSERT_TRUE(packets) << packets.error().to_string();
        for (const auto& p : *packets)
            for (const auto& d : decoder.decode(p.bytes))
                if (p.keyframe && i > 0) key_bytes = p.bytes.size(), psnr = psnr_bgra(d, w, h, picture.data(), w * 4);
    }
    ASSERT_TRUE(psnr) << "no key frame at the group's end";
    // The buffer holds 125 KB.
    EXPECT_GE(key_bytes, 80'000u);
    EXPECT_LE(key_bytes, 145'000u);
    EXPECT_GE(*psnr, 34.0);
}

// How full a line's 64 KiB bottleneck buffer gets with a key frame of
// `bytes`: the queue the rate lets stand (40 ms of the line), and a third
// of the key frame on the wire (5 % over its bytes), which leaves at up to
// half again the line's rate.
double bottleneck_fill(std::size_t bytes, std::uint32_t kbps) {
    return kbps * 1000 / 8 * 0.040 + double(bytes) * 1.05 * (1 - 1 / 1.5);
}

// On a line just below the ceiling, every key frame of a detailed screen
// fits through a 64 KiB bottleneck buffer: the first of an encoder opened
// on the line, one asked just after a move there from the ceiling, and the
// group's next after a still spell.
TEST(Encoder, KeyFramesOnALineNearTheCeilingFitAShallowBottleneck) {
    constexpr std::uint32_t w = 640, h = 360, kLine = 4950;
    auto picture = painted_picture(w, h, std::size_t{w} * 4);
    add_detail(picture, w, 0, 0, w, h, 0);
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved to the line" : "opened on the line");
        auto encoder = moved ? Encoder::open(w, h, 30, 5000, RateShape::ceiling)
                             : Encoder::open(w, h, 30, kLine, RateShape::line);
        ASSERT_TRUE(encoder);
        Encoded out;
        // A key frame asked for starts a new group.
        const int last = moved ? 80 : 60;
        for (int i = 0; i <= last; ++i) {
            if (moved && i == 10) {
                EXPECT_TRUE(encoder->set_bitrate(kLine, RateShape::line));
            }
            if (moved && i == 20) encoder->request_keyframe();
            ASSERT_TRUE(encode_into(*encoder, picture, w, out));
        }
        EXPECT_EQ(out.keys, moved ? (std::vector<int>{0, 20, 80}) : (std::vector<int>{0, 60}));
        for (const int key : out.keys) {
            if (moved && key == 0) continue;  // at the ceiling, before the move
            EXPECT_LE(bottleneck_fill(out.sizes[key], kLine), 64 * 1024)
                << "key frame at " << key << ": " << out.sizes[key] << " bytes";
        }
    }
}

TEST(Encoder, RefusesPicturesSmallerThanItsSize) {
    auto encoder = Encoder::open(kW, kH, 30, 1000);
    ASSERT_TRUE(encoder);
    const auto picture = painted_picture(kW, kH, kW * 4);
    const std::span<const std::uint8_t> all(picture);
    EXPECT_FALSE(encoder->encode_bgra(all.first(all.size() - 1), kW * 4));  // one byte short
    EXPECT_FALSE(encoder->encode_bgra(all, kW * 4 - 4));                     // rows narrower than the picture
    // The last row needs no padding.
    auto padded = painted_picture(kW, kH, kW * 4 + 8);
    EXPECT_TRUE(encoder->encode_bgra(std::span<const std::uint8_t>(padded).first(padded.size() - 8), kW * 4 + 8));
}

TEST(BgraScaler, ScalesToPackedDestinationSize) {
    auto scaler = BgraScaler::create(3840, 2160, 1920, 1080);
    ASSERT_TRUE(scaler);
    std::vector<std::uint8_t> uniform(3840u * 4 * 2160);
    for (std::size_t i = 0; i < uniform.size(); i += 4) uniform[i] = 10, uniform[i + 1] = 200, uniform[i + 2] = 90, uniform[i + 3] = 0xFF;
    auto out = scaler->scale(uniform, 3840 * 4);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->size(), 1920u * 4 * 1080);
    EXPECT_EQ((*out)[(540 * 1920 + 960) * 4 + 1], 200);
    EXPECT_FALSE(scaler->scale(std::span<const std::uint8_t>(uniform).first(1000), 3840 * 4));
}

TEST(BgraScaler, RefusesSizesItCannotBuild) {
    for (auto [sw, sh, dw, dh] : {std::tuple{0u, 10u, 10u, 10u}, {10u, 10u, 0u, 10u}, {10u, 10u, 9000u, 10u}}) {
        auto scaler = BgraScaler::create(sw, sh, dw, dh);
        ASSERT_FALSE(scaler);
        EXPECT_EQ(scaler.error().to_string(), "failed to build BGRA->BGRA Lanczos sws context");
    }
}

}  // namespace
}  // namespace ov::codec
