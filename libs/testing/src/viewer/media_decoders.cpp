/*
 * Turns H.264 access units into packed RGB pictures and Opus packets into interleaved float
 * samples. Each decoder is made by open(), which returns an error if the library cannot set it up,
 * and keeps its state between decode() calls, so input must arrive in stream order. The library
 * handles live in an Impl whose destructor frees them.
 */
#include "media_decoders.h"

#include <opus.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace ov::testing::detail {

namespace {

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

}  // namespace

struct H264Decoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;

    // Also runs when open() gives up halfway; FFmpeg's free functions accept the null pointers
    // left by then.
    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
        sws_freeContext(sws);
    }
};

Result<std::unique_ptr<H264Decoder>> H264Decoder::open() {
    auto impl = std::make_unique<Impl>();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return fail("no H.264 decoder in this FFmpeg");
    impl->ctx = avcodec_alloc_context3(codec);
    impl->frame = av_frame_alloc();
    impl->packet = av_packet_alloc();
    if (!impl->ctx || !impl->frame || !impl->packet) return fail("H.264 decoder: out of memory");
    if (int err = avcodec_open2(impl->ctx, codec, nullptr); err < 0) return fail("open H.264 decoder: " + av_text(err));
    return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(impl)));
}

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::~H264Decoder() = default;

Result<std::vector<RgbPicture>> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
    auto& d = *impl_;
    // The decoder reads a little past the end of a packet: give it padding.
    std::vector<std::uint8_t> padded(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(access_unit.begin(), access_unit.end(), padded.begin());
    d.packet->data = padded.data();
    // The size leaves out the padding, which must not be decoded as data.
    d.packet->size = static_cast<int>(access_unit.size());
    if (int err = avcodec_send_packet(d.ctx, d.packet); err < 0) return fail("H.264 decoder refused: " + av_text(err));
    std::vector<RgbPicture> out;
    // One access unit may complete no picture or several, so frames are drained until the decoder
    // has none ready.
    while (avcodec_receive_frame(d.ctx, d.frame) == 0) {
        RgbPicture p;
        p.width = d.frame->width;
        p.height = d.frame->height;
        // Reuses the converter while size and pixel format stay the same and replaces it when they
        // change, so the stream may switch resolution.
        d.sws = sws_getCachedContext(d.sws, p.width, p.height, static_cast<AVPixelFormat>(d.frame->format), p.width,
                                     p.height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (d.sws == nullptr) return fail("no conversion to RGB for this picture");
        p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
        std::uint8_t* dst[4] = {p.rgb.data(), nullptr, nullptr, nullptr};
        // Rows are packed without gaps: a width of 1920 gives a stride of 5760 bytes.
        int stride[4] = {p.width * 3, 0, 0, 0};
        sws_scale(d.sws, d.frame->data, d.frame->linesize, 0, p.height, dst, stride);
        out.push_back(std::move(p));
    }
    return out;
}

// Looks for 00 00 01 start codes and tests the low five bits of the next byte: 0x65 gives 5, an
// IDR slice, and 0x41 gives 1. A four-byte start code matches from its second zero.
bool has_idr_slice(std::span<const std::uint8_t> au) {
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            if ((au[i + 3] & 0x1F) == 5) return true;
            // With the loop's own increment this lands on the byte after the start code.
            i += 2;
        }
    }
    return false;
}

struct OpusPacketDecoder::Impl {
    ::OpusDecoder* dec = nullptr;
    // Room for 120 ms at 48 kHz, the longest Opus packet, in two channels.
    std::vector<float> pcm = std::vector<float>(5760 * 2);
    std::size_t last = 0;  // samples per channel of the last packet
    ~Impl() {
        if (dec) opus_decoder_destroy(dec);
    }
};

Result<std::unique_ptr<OpusPacketDecoder>> OpusPacketDecoder::open() {
    auto impl = std::make_unique<Impl>();
    int err = 0;
    impl->dec = opus_decoder_create(48000, 2, &err);
    if (err != OPUS_OK || impl->dec == nullptr) return fail(std::string("open Opus decoder: ") + opus_strerror(err));
    return std::unique_ptr<OpusPacketDecoder>(new OpusPacketDecoder(std::move(impl)));
}

OpusPacketDecoder::OpusPacketDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpusPacketDecoder::~OpusPacketDecoder() = default;

Result<std::size_t> OpusPacketDecoder::decode(std::span<const std::uint8_t> packet) {
    const int n = opus_decode_float(impl_->dec, packet.data(), static_cast<opus_int32>(packet.size()),
                                    impl_->pcm.data(), 5760, 0);
    if (n < 0) {
        // After a refused packet last_pcm() is empty instead of showing older samples.
        impl_->last = 0;
        return fail(std::string("Opus decoder refused: ") + opus_strerror(n));
    }
    impl_->last = static_cast<std::size_t>(n);
    return impl_->last;
}

// A view into the decoder's buffer, overwritten by the next decode(). 960 samples per channel give
// 1920 floats.
std::span<const float> OpusPacketDecoder::last_pcm() const {
    return std::span<const float>(impl_->pcm.data(), impl_->last * 2);
}

}  // namespace ov::testing::detail
