// A plain FFmpeg H.264 decoder for checking what the encoder produced, and
// the PSNR of a decoded picture against a BGRA original.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace ov::codec::testing {

// One context serves every call, so the packets of a stream must be given in order and to the same
// object. Failures are thrown as std::runtime_error, which ends the running test.
class H264Decoder {
public:
    H264Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        // If FFmpeg has no H.264 decoder, codec is null and the open fails, so that case throws
        // here too.
        if (ctx_ == nullptr || avcodec_open2(ctx_, codec, nullptr) != 0) throw std::runtime_error("no h264 decoder");
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~H264Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
        sws_freeContext(sws_);
    }

    // Decodes one access unit; returns the pictures it completed as packed BGRA.
    std::vector<std::vector<std::uint8_t>> decode(const std::vector<std::uint8_t>& bytes) {
        // The packet only borrows the caller's bytes, and the cast is needed because its data
        // field isn't const. With no reference-counted buffer attached, FFmpeg copies what it has
        // to keep.
        packet_->data = const_cast<std::uint8_t*>(bytes.data());
        packet_->size = static_cast<int>(bytes.size());
        std::vector<std::vector<std::uint8_t>> out;
        if (avcodec_send_packet(ctx_, packet_) < 0) throw std::runtime_error("decoder refused a packet");
        // Any non-zero result ends the loop, including the usual "needs more input", so an empty
        // return isn't an error by itself.
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            width = frame_->width;
            height = frame_->height;
            // Returns the same scaler while size and format stay equal and otherwise frees it and
            // makes a new one, so the result must replace sws_.
            sws_ = sws_getCachedContext(sws_, width, height, static_cast<AVPixelFormat>(frame_->format), width, height,
                                        AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
            std::uint8_t* dst[4] = {bgra.data()};
            int dst_stride[4] = {width * 4};
            sws_scale(sws_, frame_->data, frame_->linesize, 0, height, dst, dst_stride);
            out.push_back(std::move(bgra));
        }
        return out;
    }

    // Size of the last decoded picture; 0 until there is one.
    int width = 0, height = 0;

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
};

// PSNR over the colour channels of the top-left w x h pixels.
inline double psnr_bgra(const std::vector<std::uint8_t>& decoded, int w, int h, const std::uint8_t* original,
                        std::size_t original_stride) {
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The decoded rows are taken as packed, so that picture must be exactly w pixels
                // wide; only the original has a stride of its own. The fourth byte, alpha, is left
                // out.
                const double d = double(decoded[(y * w + x) * 4 + c]) - original[y * original_stride + x * 4 + c];
                sum += d * d;
            }
    const double mse = sum / (double(w) * h * 3);
    // Equal pictures would divide by zero, so they get a fixed 99. An error of 1 in every channel
    // gives mse 1 and about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A painted test picture: a soft gradient with coloured rectangles on it.
inline std::vector<std::uint8_t> painted_picture(std::uint32_t w, std::uint32_t h, std::size_t stride, int shift = 0) {
    // Bytes past w * 4 in a row keep 0x55 as padding; stride must be at least w * 4.
    std::vector<std::uint8_t> px(stride * h, 0x55);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = px.data() + y * stride + x * 4;
            // The ramp stops short of 255: with w = 192, the last column gives 191 * 255 / 192 =
            // 253.
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = 128;
            p[3] = 0xFF;
            // Signed, so columns left of the shift go negative and match no rectangle. With shift
            // 4 the first rectangle covers x from 20 to 83.
            const int sx = static_cast<int>(x) - shift;
            if (sx >= 16 && sx < 80 && y >= 16 && y < 64) p[0] = 0x20, p[1] = 0x40, p[2] = 0xE0;
            if (sx >= 96 && sx < 160 && y >= 48 && y < 120) p[0] = 0xF0, p[1] = 0xF0, p[2] = 0x10;
        }
    return px;
}

}  // namespace ov::codec::testing
