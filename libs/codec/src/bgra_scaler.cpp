/*
 * Resizes BGRA pictures through a Lanczos swscale context built once for a fixed pair of sizes and
 * reused for each picture. create() returns an error when a size is out of range or swscale gives
 * no context. scale() checks the source against the sizes kept from create() and returns a new,
 * tightly packed buffer. The context has one owner: moves hand it over and the destructor frees
 * it.
 */
#include "ov/codec/bgra_scaler.h"

#include "ffmpeg_support.h"
#include "ov/codec/backend_search.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace ov::codec {

Result<BgraScaler> BgraScaler::create(std::uint32_t src_width, std::uint32_t src_height,
                                      std::uint32_t dst_width, std::uint32_t dst_height) {
    // The area is computed in 64 bits so that two large 32-bit sides cannot wrap to a small
    // product.
    auto fits = [](std::uint32_t w, std::uint32_t h) {
        return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && std::uint64_t{w} * h <= kMaxPixels;
    };
    // Stays null when a size is refused, so that case and a failed sws_getContext share one error
    // below.
    SwsContext* ctx = nullptr;
    if (fits(src_width, src_height) && fits(dst_width, dst_height))
        ctx = sws_getContext(static_cast<int>(src_width), static_cast<int>(src_height), AV_PIX_FMT_BGRA,
                             static_cast<int>(dst_width), static_cast<int>(dst_height), AV_PIX_FMT_BGRA, SWS_LANCZOS,
                             nullptr, nullptr, nullptr);
    if (ctx == nullptr) return fail("failed to build BGRA->BGRA Lanczos sws context");
    return BgraScaler(ctx, src_width, src_height, dst_width, dst_height);
}

// The source keeps a null context, which sws_freeContext ignores, so its destructor frees nothing.
BgraScaler::BgraScaler(BgraScaler&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      src_w_(other.src_w_), src_h_(other.src_h_), dst_w_(other.dst_w_), dst_h_(other.dst_h_) {}

BgraScaler& BgraScaler::operator=(BgraScaler&& other) noexcept {
    // Without this test a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        sws_freeContext(static_cast<SwsContext*>(context_));
        context_ = std::exchange(other.context_, nullptr);
        src_w_ = other.src_w_;
        src_h_ = other.src_h_;
        dst_w_ = other.dst_w_;
        dst_h_ = other.dst_h_;
    }
    return *this;
}

BgraScaler::~BgraScaler() { sws_freeContext(static_cast<SwsContext*>(context_)); }

Result<std::vector<std::uint8_t>> BgraScaler::scale(std::span<const std::uint8_t> data, std::size_t stride) {
    // The check also refuses a stride above INT_MAX, so the cast to int below keeps its value.
    OV_CHECK(check_bgra_source(data, stride, src_w_, src_h_));
    const std::size_t row = std::size_t{dst_w_} * 4;
    std::vector<std::uint8_t> out(row * dst_h_);
    // Scaling straight into the packed result leaves no padding to drop.
    const std::uint8_t* src[4] = {data.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(stride), 0, 0, 0};
    std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dst_stride[4] = {static_cast<int>(row), 0, 0, 0};
    const int rows = sws_scale(static_cast<SwsContext*>(context_), src, src_stride, 0, static_cast<int>(src_h_), dst,
                               dst_stride);
    if (rows < 0) return fail(ffmpeg_error(rows));
    return out;
}

}  // namespace ov::codec
