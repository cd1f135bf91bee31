// A plain FFmpeg H.264 decoder for checking what the capture loop produced:
// each access unit back to packed BGRA.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace ov::host_session::testing {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;
    // B, G, R of one pixel.
    std::array<int, 3> at(int x, int y) const {
        // Rows are packed without padding, so at width 64 the pixel (3, 2) starts at byte (2 * 64
        // + 3) * 4 = 524. x and y must lie inside the picture.
        const auto* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2]};
    }
};

class H264TestDecoder {
public:
    H264TestDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        // A missing codec leaves ctx_ null, and the short circuit then keeps avcodec_open2 from
        // being called with it.
        if (ctx_ == nullptr || avcodec_open2(ctx_, codec, nullptr) != 0) throw std::runtime_error("no h264 decoder");
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~H264TestDecoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
        sws_freeContext(sws_);
    }
    H264TestDecoder(const H264TestDecoder&) = delete;
    H264TestDecoder& operator=(const H264TestDecoder&) = delete;

    // The context keeps reference pictures between calls, so access units must come in stream
    // order. The result may be empty, as the decoder can take a packet before it has a picture to
    // give.
    std::vector<DecodedPicture> decode(const std::vector<std::uint8_t>& bytes) {
        // The packet only borrows the bytes; the cast is needed because AVPacket::data is not
        // const.
        packet_->data = const_cast<std::uint8_t*>(bytes.data());
        packet_->size = static_cast<int>(bytes.size());
        std::vector<DecodedPicture> out;
        if (avcodec_send_packet(ctx_, packet_) < 0) throw std::runtime_error("decoder refused a packet");
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            DecodedPicture pic;
            pic.width = frame_->width;
            pic.height = frame_->height;
            // Reuses the scaler while size and format stay the same and otherwise replaces it,
            // which frees the old one, so the result must go back into sws_.
            sws_ = sws_getCachedContext(sws_, pic.width, pic.height, static_cast<AVPixelFormat>(frame_->format),
                                        pic.width, pic.height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr,
                                        nullptr);
            pic.bgra.resize(static_cast<std::size_t>(pic.width) * pic.height * 4);
            std::uint8_t* dst[4] = {pic.bgra.data(), nullptr, nullptr, nullptr};
            int dst_stride[4] = {pic.width * 4, 0, 0, 0};
            sws_scale(sws_, frame_->data, frame_->linesize, 0, pic.height, dst, dst_stride);
            out.push_back(std::move(pic));
        }
        return out;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
};

// Whether a decoded colour is close to the painted 0xRRGGBB.
inline bool near_rgb(const std::array<int, 3>& bgr, std::uint32_t rgb, int tolerance = 24) {
    // 0x336699 gives r 51, g 102, b 153; at tolerance 24 a decoded blue from 129 to 177 passes.
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    return std::abs(bgr[0] - b) <= tolerance && std::abs(bgr[1] - g) <= tolerance && std::abs(bgr[2] - r) <= tolerance;
}

}  // namespace ov::host_session::testing
