#include "ov/codec/encoder.h"

#include <algorithm>
#include <thread>

#include "ffmpeg_support.h"
#include "ov/base/log.h"
#include "ov/codec/backend_search.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert_from_argb.h>

namespace ov::codec {
namespace {

const ov::log::Target kLog{"orvendal_codec"};

// The rate control keeps its peak at the target, at the quality's rate as on
// a line. x264 takes a new target on a running encoder only if it opened
// with its peak at the target (otherwise only the peak and the buffer move),
// and it then never makes up for what a spell below the target left unspent:
// an average under a higher peak did, once the rate climbed back to the
// ceiling after a start on a slow line, at 1.3-1.8 times the target second
// after second for ten seconds.
//
// The buffer, as line time at the target rate. A second of video holds at
// most the target and the buffer (what a still spell saved up, spent on a
// key frame or on a burst of changes), and the viewer's line must get no
// more than a fifth over the rate asked, key frames included. Measured at
// 360p and 720p, 1000-5000 kb/s, one and four slices, on a detailed desktop
// (text), with key frames after still spells and amid changes, and on
// noise: the fullest second held 1.15 times the target with this buffer,
// 1.18 with 220 ms and 1.22 with a quarter second, and 1.14 in the second
// after a fall of the target to a tenth. A key frame after a still spell
// takes nearly all of the buffer: on the 720p desktop at 5000 kb/s, 100 KB
// at 37-41 dB PSNR (45-46 dB with a quarter second, 54 dB with no limit). The
// largest access unit then holds the line for about six picture intervals,
// which the viewer's send path can absorb (13-59 with no buffer: a 1080p key
// frame at 1000 kb/s held the line for 1.6 s); it is sharp again within
// half a second. Four intervals leave a low rate's key frame unreadable and
// undershoot the rate by a fifth.
constexpr int kBufferMs = 200;

// Below the quality's rate the line is the limit, and a key frame must also
// fit through the line's bottleneck. The transport paces a burst at up to
// kPacingHeadroom times the delivery rate it has seen, so while a key frame
// leaves, the bottleneck's queue grows by a third of it (what it sends beyond
// what the line drains), on top of the queue the rate lets stand there. A
// shallow bottleneck (a home router's, a mobile link's) holds 64 KiB.
constexpr double kBottleneckBytes = 64 * 1024;
constexpr double kPacingHeadroom = 1.5;
// The queue the video's pacer lets stand at the bottleneck before it steps
// the rate down, as line time.
constexpr double kStandingQueueSeconds = 0.040;
// Bytes on the line per byte of video: packet headers, the AEAD tag and
// stream framing of datagrams of about 1200 bytes.
constexpr double kWireOverhead = 1.05;
// How far the key frame that opens an encoder may outgrow its buffer: x264
// plans it from a guess of the picture's cost, and with slices side by side
// each slice keeps to its share less closely (measured: at most 1.13 times
// the buffer, on noise at 360p with four slices; 0.97 with one).
constexpr double kKeyFrameOvershoot = 1.15;

// The largest key frame, in bits, that a line of `bits_per_second` takes
// through its bottleneck buffer.
double bottleneck_key_frame_bits(double bits_per_second) {
    const double standing_bytes = bits_per_second / 8 * kStandingQueueSeconds;
    const double queued_share = 1 - 1 / kPacingHeadroom;
    return std::max(0.0, kBottleneckBytes - standing_bytes) / queued_share / kWireOverhead * 8;
}

// At least this many picture intervals of buffer: x264 wants one, and takes
// a new rate later only if it opened with a buffer.
constexpr double kLeastBufferPictures = 2;

// Target, peak and buffer of the rate control for `kbps` in `shape`.
void set_rate(AVCodecContext* ctx, std::uint32_t kbps, RateShape shape) {
    const std::int64_t bits_per_second = static_cast<std::int64_t>(kbps) * 1000;
    ctx->bit_rate = bits_per_second;
    ctx->rc_max_rate = bits_per_second;
    const double rate = static_cast<double>(bits_per_second);
    double buffer = rate * kBufferMs / 1000;
    if (shape == RateShape::line) {
        const double least = rate * kLeastBufferPictures * ctx->framerate.den / std::max(ctx->framerate.num, 1);
        buffer = std::min(buffer, std::max(bottleneck_key_frame_bits(rate) / kKeyFrameOvershoot, least));
    }
    ctx->rc_buffer_size = static_cast<int>(buffer);
}

AVPixelFormat memory_format(InputPath input) {
    return input == InputPath::planar_420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

// The threads that share the work on one picture: libx264 splits each
// picture into slices encoded side by side, so the picture is done sooner
// without a frame of delay (frame threads would add one per thread). Left
// alone x264 starts one and a half threads per core, which on a busy machine
// costs more CPU than it saves time; half the cores, at most four, leaves
// room for capture and the rest of the session.
int picture_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

// BGRA rows (libyuv's "ARGB": B, G, R, A in memory) to the encoder's input
// picture, BT.601 studio range as FFmpeg's converter gives it, chroma as the
// mean of each 2x2 block. One pass over the rows on this thread: a quarter
// of a millisecond at 1080p, several times quicker than the general
// converter spread over four threads.
Status convert_bgra(const std::uint8_t* rows, std::size_t stride, AVFrame* picture) {
    const int src_stride = static_cast<int>(stride);
    const int w = picture->width, h = picture->height;
    const int r = picture->format == AV_PIX_FMT_NV12
                      ? libyuv::ARGBToNV12(rows, src_stride, picture->data[0], picture->linesize[0], picture->data[1],
                                           picture->linesize[1], w, h)
                      : libyuv::ARGBToI420(rows, src_stride, picture->data[0], picture->linesize[0], picture->data[1],
                                           picture->linesize[1], picture->data[2], picture->linesize[2], w, h);
    if (r != 0) return fail("BGRA to encoder-input conversion refused the picture");
    return {};
}

// The VA-API device and a pool of NV12 surfaces of the encoder's size.
Status attach_vaapi_surfaces(AVCodecContext* ctx, std::uint32_t width, std::uint32_t height) {
    AVBufferRef* device = nullptr;
    if (int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0); r < 0)
        return fail(ffmpeg_error(r).context("no VA-API device"));
    AVBufferRef* pool = av_hwframe_ctx_alloc(device);
    av_buffer_unref(&device);
    if (pool == nullptr) return fail("out of memory for VA-API surfaces");
    auto* frames = reinterpret_cast<AVHWFramesContext*>(pool->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = static_cast<int>(width);
    frames->height = static_cast<int>(height);
    // The one being filled, the one being encoded and the reference.
    frames->initial_pool_size = 4;
    if (int r = av_hwframe_ctx_init(pool); r < 0) {
        av_buffer_unref(&pool);
        return fail(ffmpeg_error(r).context("VA-API surfaces"));
    }
    ctx->hw_frames_ctx = pool;  // the context owns it from here
    return {};
}

// Whether a VA-API render device answers, asked once per process: without
// one there is nothing to retry at another size, and a machine without
// graphics (a VM) would otherwise warn on every session start.
bool vaapi_device_present() {
    static const bool present = [] {
        AVBufferRef* device = nullptr;
        const int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        av_buffer_unref(&device);
        if (r < 0) kLog.info("no VA-API device; hardware encoding off", "error", ffmpeg_error_text(r));
        return r >= 0;
    }();
    return present;
}

// The platform's backends less those whose device is missing here.
std::vector<Backend> backends_to_try() {
    std::vector<Backend> out;
    for (const auto& backend : platform_backends())
        if (backend.input != InputPath::nv12_vaapi || vaapi_device_present()) out.push_back(backend);
    return out;
}

Result<AVCodecContext*> try_open_encoder(const Backend& backend, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t fps, std::uint32_t bitrate_kbps, RateShape shape) {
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
    ctx->pix_fmt = backend.input == InputPath::nv12_vaapi ? AV_PIX_FMT_VAAPI : memory_format(backend.input);
    ctx->time_base = AVRational{1, static_cast<int>(fps)};
    ctx->framerate = AVRational{static_cast<int>(fps), 1};
    set_rate(ctx, bitrate_kbps, shape);
    ctx->gop_size = static_cast<int>(2 * fps);
    ctx->max_b_frames = 0;
    if (!backend.hardware) {
        ctx->thread_type = FF_THREAD_SLICE;
        ctx->thread_count = picture_threads();
    }
    if (backend.input == InputPath::nv12_vaapi) {
        if (auto attached = attach_vaapi_surfaces(ctx, width, height); !attached) {
            avcodec_free_context(&ctx);
            return fail(std::move(attached.error()).context("open_with " + name));
        }
    }

    AVDictionary* options = nullptr;
    for (const auto& option : backend.options)
        av_dict_set(&options, std::string(option.key).c_str(), std::string(option.value).c_str(), 0);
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
    Backend backend;
    AVCodecContext* ctx = nullptr;
    AVFrame* picture = nullptr;  // encoder input, reused between pictures
    AVPacket* packet = nullptr;
    std::int64_t frame_index = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t bitrate_kbps = 0;
    RateShape shape = RateShape::ceiling;
    bool keyframe_request = false;

    ~Impl() {
        av_packet_free(&packet);
        av_frame_free(&picture);
        avcodec_free_context(&ctx);
    }
};

namespace {

// Uploads the converted picture to a surface of the encoder's pool and sends
// that; the surface goes back to the pool once the encoder lets it go.
Status send_on_surface(AVCodecContext* ctx, const AVFrame* picture) {
    AVFrame* surface = av_frame_alloc();
    if (surface == nullptr) return fail("out of memory for a VA-API surface");
    int r = av_hwframe_get_buffer(ctx->hw_frames_ctx, surface, 0);
    if (r >= 0) r = av_hwframe_transfer_data(surface, picture, 0);
    if (r >= 0) {
        surface->pts = picture->pts;
        surface->pict_type = picture->pict_type;
        r = avcodec_send_frame(ctx, surface);
    }
    av_frame_free(&surface);
    if (r < 0) return fail(ffmpeg_error(r));
    return {};
}

}  // namespace

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::open(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              std::uint32_t bitrate_kbps, RateShape shape) {
    if (fps == 0) return fail("encoder frame rate must be positive");
    const auto backends = backends_to_try();
    auto impl = std::make_unique<Impl>();
    auto opened = open_first_backend(
        backends, width, height, [&](std::size_t i, std::uint32_t w, std::uint32_t h) -> Status {
            OV_TRY(impl->ctx, try_open_encoder(backends[i], w, h, fps, bitrate_kbps, shape));
            return {};
        });
    if (!opened) return fail(std::move(opened.error()));
    impl->backend = backends[opened->backend];
    impl->width = opened->width;
    impl->height = opened->height;
    impl->bitrate_kbps = bitrate_kbps;
    impl->shape = shape;
    kLog.info("encoder opened", "backend", impl->backend.name, "w", impl->width, "h", impl->height);

    const AVPixelFormat format = memory_format(impl->backend.input);
    impl->picture = av_frame_alloc();
    impl->packet = av_packet_alloc();
    if (impl->picture == nullptr || impl->packet == nullptr)
        return fail("out of memory for encoder frames");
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
    // Converting straight from the caller's rows is the one copy; a larger
    // picture is cropped to its top-left width x height.
    OV_CHECK(convert_bgra(data.data(), stride, s.picture));

    s.picture->pts = s.frame_index++;
    s.picture->pict_type = AV_PICTURE_TYPE_NONE;
    if (s.keyframe_request) {
        s.picture->pict_type = AV_PICTURE_TYPE_I;
        s.keyframe_request = false;
    }
    if (s.backend.input == InputPath::nv12_vaapi) {
        OV_CHECK(send_on_surface(s.ctx, s.picture));
    } else if (int r = avcodec_send_frame(s.ctx, s.picture); r < 0) {
        return fail(ffmpeg_error(r));
    }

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

bool Encoder::set_bitrate(std::uint32_t kbps, RateShape shape) {
    Impl& s = *impl_;
    if (kbps == s.bitrate_kbps && shape == s.shape) return true;
    if (!s.backend.rate_between_pictures) return false;
    // Read by the wrapper as the next picture is sent: libx264 then hands x264
    // the new target, peak and buffer (x264 takes a new rate only when it
    // opened with a buffer, and a new target only when it opened with the
    // peak at the target, as this one did).
    set_rate(s.ctx, kbps, shape);
    s.bitrate_kbps = kbps;
    s.shape = shape;
    return true;
}

std::uint32_t Encoder::bitrate_kbps() const { return impl_->bitrate_kbps; }
RateShape Encoder::rate_shape() const { return impl_->shape; }
std::string_view Encoder::backend() const {
    return impl_->backend.name;
}
bool Encoder::hardware() const {
    return impl_->backend.hardware;
}
std::uint32_t Encoder::width() const { return impl_->width; }
std::uint32_t Encoder::height() const { return impl_->height; }

}  // namespace ov::codec
