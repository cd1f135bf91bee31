// Rescales BGRA pictures (Lanczos) for the capture-scale setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ov/base/error.h"

namespace ov::codec {

class BgraScaler {
public:
    static Result<BgraScaler> create(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                     std::uint32_t dst_height);
    BgraScaler(BgraScaler&&) noexcept;
    BgraScaler& operator=(BgraScaler&&) noexcept;
    ~BgraScaler();

    // The picture (`stride` bytes per row, at least the source size) scaled
    // to the destination size, packed: dst_width * 4 bytes per row.
    Result<std::vector<std::uint8_t>> scale(std::span<const std::uint8_t> data, std::size_t stride);

    std::uint32_t src_width() const { return src_w_; }
    std::uint32_t src_height() const { return src_h_; }
    std::uint32_t dst_width() const { return dst_w_; }
    std::uint32_t dst_height() const { return dst_h_; }

private:
    BgraScaler(void* context, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh)
        : context_(context), src_w_(sw), src_h_(sh), dst_w_(dw), dst_h_(dh) {}
    void* context_ = nullptr;  // SwsContext, kept out of this header
    std::uint32_t src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0;
};

}  // namespace ov::codec
