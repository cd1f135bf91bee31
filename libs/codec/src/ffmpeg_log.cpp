#include "ov/codec/ffmpeg_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "ov/base/log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace ov::codec {
namespace {

// The callback runs on whichever thread FFmpeg or an encoder logs from,
// also while the process ends: the target outlives every static.
const log::Target& ffmpeg_target() {
    static const log::Target* target = new log::Target("orvendal_codec::ffmpeg");
    return *target;
}

// Longest line kept: a message that never ends its line is written in
// pieces of this size rather than held.
constexpr std::size_t kMaxLine = 2048;

// FFmpeg writes a line in one call or in several, each carrying its level;
// the pieces of one thread's line are gathered until its newline.
struct PendingLine {
    std::string text;
    std::string from;   // the FFmpeg component that began the line
    log::Level level = log::Level::trace;  // the most severe of its pieces
};

log::Level level_of(int ffmpeg_level) {
    if (ffmpeg_level <= AV_LOG_ERROR) return log::Level::error;
    if (ffmpeg_level <= AV_LOG_WARNING) return log::Level::warn;
    if (ffmpeg_level <= AV_LOG_VERBOSE) return log::Level::debug;
    return log::Level::trace;
}

std::string source_name(void* context) {
    if (context == nullptr) return "ffmpeg";
    const AVClass* cls = *static_cast<AVClass**>(context);
    if (cls == nullptr || cls->item_name == nullptr) return "ffmpeg";
    const char* name = cls->item_name(context);
    return name != nullptr ? name : "ffmpeg";
}

void write_line(PendingLine& line) {
    std::string_view text = line.text;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (!text.empty()) ffmpeg_target().log(line.level, "FFmpeg message", "from", line.from, "text", text);
    line.text.clear();
}

void on_ffmpeg_message(void* context, int level, const char* format, va_list args) {
    const log::Level ours = level_of(level & 0xff);
    // x264 hands every per-picture debug line to FFmpeg: most calls end here.
    if (!ffmpeg_target().enabled(ours)) return;
    // A piece longer than the buffer is cut; lines stay bounded either way.
    char buffer[1024];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n <= 0) return;
    std::string_view piece(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));

    thread_local PendingLine line;
    if (line.text.empty()) {
        line.from = source_name(context);
        line.level = ours;
    } else {
        line.level = std::max(line.level, ours);
    }
    while (!piece.empty()) {
        const std::size_t newline = piece.find('\n');
        std::string_view part = piece.substr(0, newline);
        piece.remove_prefix(newline == std::string_view::npos ? piece.size() : newline + 1);
        while (!part.empty()) {
            const std::size_t take = std::min(part.size(), kMaxLine - line.text.size());
            line.text.append(part.substr(0, take));
            part.remove_prefix(take);
            if (line.text.size() == kMaxLine) write_line(line);
        }
        if (newline == std::string_view::npos) break;
        write_line(line);
        line.level = ours;
    }
}

}  // namespace

void route_ffmpeg_log() { av_log_set_callback(on_ffmpeg_message); }

}  // namespace ov::codec
