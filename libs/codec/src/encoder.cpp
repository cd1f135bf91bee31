#include "ov/codec/encoder.h"

#include "ffmpeg_support.h"
#include "ov/base/log.h"
#include "ov/codec/backend_search.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace ov::codec {
namespace {

const ov::log::Target kLog{"orvendal_codec"};

AVPixelFormat input_format(bool hardware) { return hardware ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P; }

Result<AVCodecContext*> try_open_encoder(const Backend& backend, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, std::uint32_t bitrate_kbps) {
    const std::string name(backend.name);
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) return fail("encoder " + name + " not present in this ffmpeg build");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) return fail("failed to create video encoder context");
    if (ctx->codec_type == AVMEDIA_TYPE_UNKNOWN) ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    if (ctx->codec_type != AVMEDIA_TYPE_VIDEO) {
        avcodec_free_context(&ctx);
        return fail("failed to create video encoder context");
    }
    ctx->width = static_cast<int>(width);
    ctx->height = static_cast<int>(height);
    ctx->pix_fmt = input_format(backend.hardware);
    ctx->time_base = AVRational{1, static_cast<int>(fps)};
    ctx->framerate = AVRational{static_cast<int>(fps), 1};
    ctx->bit_rate = static_cast<std::int64_t>(bitrate_kbps) * 1000;
    ctx->gop_size = static_cast<int>(2 * fps);
    ctx->max_b_frames = 0;

    AVDictionary* options = nullptr;
    if (backend.hardware) {
        av_dict_set(&options, "realtime", "1", 0);
        av_dict_set(&options, "allow_sw", "0", 0);
    } else {
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
    }
    const int r = avcodec_open2(ctx, codec, &options);
    av_dict_free(&options);
    if (r != 0) {
        avcodec_free_context(&ctx);
        return fail(ffmpeg_error(r).context("open_with " + name));
    }
    return ctx;
}

}  // namespace

struct Encoder::Impl {
    const Backend* backend = nullptr;
    AVCodecContext* ctx = nullptr;
    SwsContext* converter = nullptr;
    AVFrame* picture = nullptr;  // encoder input, reused between pictures
    AVPacket* packet = nullptr;
    std::int64_t frame_index = 0;
    std::uint32_t width = 0, height = 0;
    bool keyframe_request = false;

    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&picture);
        sws_freeContext(converter);
        avcodec_free_context(&ctx);
    }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::open(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint32_t bitrate_kbps) {
    register_ffmpeg_devices();
    if (fps == 0) return fail("encoder frame rate must be positive");
    auto impl = std::make_unique<Impl>();
    auto opened = open_first_backend(kBackends, width, height, [&](std::size_t i, std::uint32_t w, std::uint32_t h) -> Status {
        OV_TRY(impl->ctx, try_open_encoder(kBackends[i], w, h, fps, bitrate_kbps));
        return {};
    });
    if (!opened) return fail(std::move(opened.error()));
    impl->backend = &kBackends[opened->backend];
    impl->width = opened->width;
    impl->height = opened->height;
    kLog.info("encoder opened", "backend", impl->backend->name, "w", impl->width, "h", impl->height);

    const AVPixelFormat format = input_format(impl->backend->hardware);
    impl->converter = sws_getContext(static_cast<int>(impl->width), static_cast<int>(impl->height), AV_PIX_FMT_BGRA,
                                     static_cast<int>(impl->width), static_cast<int>(impl->height), format,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (impl->converter == nullptr) return fail("failed to build BGRA->encoder-input sws context");
    impl->picture = av_frame_alloc();
    impl->packet = av_packet_alloc();
    if (impl->picture == nullptr || impl->packet == nullptr) return fail("out of memory for encoder frames");
    impl->picture->format = format;
    impl->picture->width = static_cast<int>(impl->width);
    impl->picture->height = static_cast<int>(impl->height);
    if (int r = av_frame_get_buffer(impl->picture, 32); r < 0) return fail(ffmpeg_error(r));
    return Encoder(std::move(impl));
}

Result<std::vector<EncodedPacket>> Encoder::encode_bgra(std::span<const std::uint8_t> data, std::size_t stride) {
    Impl& s = *impl_;
    OV_CHECK(check_bgra_source(data, stride, s.width, s.height));
    // The encoder may still hold a reference to the previous picture.
    if (int r = av_frame_make_writable(s.picture); r < 0) return fail(ffmpeg_error(r));
    // Converting straight from the caller's rows is the one copy into FFmpeg;
    // a larger picture is cropped to its top-left width x height.
    const std::uint8_t* src[4] = {data.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(stride), 0, 0, 0};
    const int rows = sws_scale(s.converter, src, src_stride, 0, static_cast<int>(s.height), s.picture->data,
                               s.picture->linesize);
    if (rows < 0) return fail(ffmpeg_error(rows));

    s.picture->pts = s.frame_index++;
    s.picture->pict_type = AV_PICTURE_TYPE_NONE;
    if (s.keyframe_request) {
        s.picture->pict_type = AV_PICTURE_TYPE_I;
        s.keyframe_request = false;
    }
    if (int r = avcodec_send_frame(s.ctx, s.picture); r < 0) return fail(ffmpeg_error(r));

    std::vector<EncodedPacket> packets;
    while (true) {
        const int r = avcodec_receive_packet(s.ctx, s.packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        // Anything else means the encoder is broken; the caller rebuilds it.
        if (r < 0) return fail(ffmpeg_error(r).context("receive encoded packet"));
        if (s.packet->size > 0 && s.packet->data != nullptr)
            packets.push_back(EncodedPacket{
                .bytes = std::vector<std::uint8_t>(s.packet->data, s.packet->data + s.packet->size),
                .keyframe = (s.packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(s.packet);
    }
    return packets;
}

void Encoder::request_keyframe() { impl_->keyframe_request = true; }
std::string_view Encoder::backend() const { return impl_->backend->name; }
bool Encoder::hardware() const { return impl_->backend->hardware; }
std::uint32_t Encoder::width() const { return impl_->width; }
std::uint32_t Encoder::height() const { return impl_->height; }

}  // namespace ov::codec
