// FFmpeg's messages, libx264's among them, go to the program's log and never
// to standard error.
#include "ov/codec/ffmpeg_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "h264_decoder.h"
#include "ov/base/log.h"
#include "ov/codec/encoder.h"
#include "ov/testing/fixtures.h"

extern "C" {
#include <libavutil/log.h>
}

namespace ov::codec {
namespace {

// Lines are picked by exact match on this target, and the filters below spell the same name, so
// all of them must change together with the name the log route uses.
constexpr std::string_view kTarget = "orvendal_codec::ffmpeg";

// What the process writes on its standard error (the descriptor, as FFmpeg
// writes it) while one lives.
class StderrRecorder {
public:
    // Swaps descriptor 2 itself, so text is caught whether it comes through stdio or straight from
    // a library's write; the old descriptor waits in saved_ until stop().
    explicit StderrRecorder(std::filesystem::path file) : file_(std::move(file)) {
        // Text still buffered from before must reach the old descriptor, or it would land in the
        // file and count as FFmpeg's.
        std::fflush(stderr);
        saved_ = ::dup(2);
        // Truncation lets a second recorder reuse the same path and start from an empty file.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Covers a test that leaves early through a failed ASSERT: standard error comes back even if
    // stop() was never called.
    ~StderrRecorder() { stop(); }
    // May be called again: the first call restores the descriptor, and later ones, such as the
    // destructor's, only reread the file.
    std::string stop() {
        if (saved_ >= 0) {
            // Pushes buffered text into the file while descriptor 2 still points at it, so that
            // the read below sees it.
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        std::ifstream in(file_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path file_;
    // The saved copy of the original descriptor; -1 means there is nothing left to restore.
    int saved_ = -1;
};

// Leaving the scope sets "info", not the filter that was there before, so these scopes don't nest.
struct FilterScope {
    explicit FilterScope(const char* filter) { EXPECT_TRUE(log::set_filter(filter)); }
    ~FilterScope() { (void)log::set_filter("info"); }
};

std::vector<log::Line> ffmpeg_lines(const log::Capture& capture) {
    std::vector<log::Line> out;
    for (auto& line : capture.lines())
        if (line.target == kTarget) out.push_back(line);
    return out;
}

// libx264 states its settings when it opens and its summary when it closes;
// at the default level none of that is written anywhere, and asked for, it
// is in the log at debug.
TEST(FfmpegLog, AnEncoderOpenedUsedAndClosedWritesNothingOnStandardError) {
    route_ffmpeg_log();
    ov::testing::TempDir dir;
    for (const char* filter : {"info", "info,orvendal_codec::ffmpeg=debug"}) {
        SCOPED_TRACE(filter);
        FilterScope scope(filter);
        log::Capture capture;
        StderrRecorder recorder(dir.path() / "stderr.txt");
        {
            // The encoder lives in an inner block so that it is closed, and its closing messages
            // are written, before the recorder stops and the lines are read.
            auto encoder = Encoder::open(192, 128, 30, 1000);
            ASSERT_TRUE(encoder) << encoder.error().to_string();
            for (int i = 0; i < 5; ++i) {
                auto packets = encoder->encode_bgra(testing::painted_picture(192, 128, 192 * 4, i), 192 * 4);
                ASSERT_TRUE(packets) << packets.error().to_string();
            }
        }
        EXPECT_EQ(recorder.stop(), "");
        const auto lines = ffmpeg_lines(capture);
        if (std::string_view(filter) == "info") {
            // The streamed text is evaluated only when the check fails, so front() isn't called on
            // an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front().fields;
            continue;
        }
        // Without this flag the loop would pass on no lines at all; one known settings line proves
        // that messages really arrive.
        bool settings = false;
        for (const auto& line : lines) {
            EXPECT_EQ(line.level, log::Level::debug) << line.fields;
            EXPECT_EQ(line.message, "FFmpeg message");
            EXPECT_TRUE(line.fields.starts_with(" from=libx264 text=")) << line.fields;
            settings = settings || line.fields.find("using cpu capabilities") != std::string::npos;
        }
        EXPECT_TRUE(settings) << lines.size() << " lines";
    }
}

TEST(FfmpegLog, EachLevelBecomesTheLogsOwn) {
    route_ffmpeg_log();
    // FFmpeg's info sinks to debug and its debug to trace, so of these levels only warnings and
    // worse show at the default filter.
    const std::pair<int, log::Level> cases[] = {
        {AV_LOG_PANIC, log::Level::error},   {AV_LOG_FATAL, log::Level::error}, {AV_LOG_ERROR, log::Level::error},
        {AV_LOG_WARNING, log::Level::warn},  {AV_LOG_INFO, log::Level::debug},  {AV_LOG_VERBOSE, log::Level::debug},
        {AV_LOG_DEBUG, log::Level::trace},   {AV_LOG_TRACE, log::Level::trace},
    };
    for (const auto& [ffmpeg_level, ours] : cases) {
        SCOPED_TRACE(ffmpeg_level);
        for (const char* filter : {"info", "info,orvendal_codec::ffmpeg=trace"}) {
            FilterScope scope(filter);
            log::Capture capture;
            av_log(nullptr, ffmpeg_level, "level %d\n", ffmpeg_level);
            const auto lines = ffmpeg_lines(capture);
            // Relies on log levels comparing higher as they grow more severe. AV_LOG_INFO, for
            // example, maps to debug: no line under "info", one line under the trace filter.
            const bool shown = std::string_view(filter) != "info" || ours >= log::Level::warn;
            // Must be an ASSERT, since lines[0] is read below.
            ASSERT_EQ(lines.size(), shown ? 1u : 0u) << filter;
            if (!shown) continue;
            EXPECT_EQ(lines[0].level, ours);
            // The newline ends the line and isn't part of the text; a null context is reported as
            // "ffmpeg".
            EXPECT_EQ(lines[0].fields, " from=ffmpeg text=\"level " + std::to_string(ffmpeg_level) + "\"");
        }
    }
}

// Encoder threads write a line in pieces while other threads write theirs:
// each thread's pieces make its own line.
TEST(FfmpegLog, AWarningWrittenInPiecesReachesTheLogAsOneLine) {
    route_ffmpeg_log();
    FilterScope scope("info");
    log::Capture capture;
    // The two promises fix the interleaving: half a warning, then the main thread's messages, then
    // the rest of the warning.
    std::promise<void> first_half_written, others_written;
    std::thread encoder_thread([&] {
        av_log(nullptr, AV_LOG_WARNING, "frame %d: ", 7);
        first_half_written.set_value();
        others_written.get_future().wait();
        // One call that both finishes the pending line and writes a whole second one, so it must
        // yield two log lines.
        av_log(nullptr, AV_LOG_WARNING, "%s\nand a second line\n", "late packet dropped");
    });
    first_half_written.get_future().wait();
    av_log(nullptr, AV_LOG_ERROR, "codec failed\n");
    // Becomes debug, which the "info" filter drops, so it is absent from the expected list.
    av_log(nullptr, AV_LOG_INFO, "not at the default level\n");
    others_written.set_value();
    // The thread has to be finished before the capture is read, or its warnings might be missing.
    encoder_thread.join();
    std::vector<std::pair<log::Level, std::string>> got;
    for (const auto& line : ffmpeg_lines(capture)) got.emplace_back(line.level, line.fields);
    // The error comes first although the warning was begun earlier, because a line is logged when
    // it is completed.
    EXPECT_EQ(got, (std::vector<std::pair<log::Level, std::string>>{
                       {log::Level::error, " from=ffmpeg text=\"codec failed\""},
                       {log::Level::warn, " from=ffmpeg text=\"frame 7: late packet dropped\""},
                       {log::Level::warn, " from=ffmpeg text=\"and a second line\""},
                   }));
}

// A message that never ends its line is not held without bound.
TEST(FfmpegLog, ALineWithoutEndIsWrittenInBoundedPieces) {
    route_ffmpeg_log();
    FilterScope scope("info");
    log::Capture capture;
    const std::string part(1000, 'x');
    // Five parts of 1000 make 5000 characters with no newline: two full pieces of 2048 leave 904,
    // which the newline below releases.
    for (int i = 0; i < 5; ++i) av_log(nullptr, AV_LOG_WARNING, "%s", part.c_str());
    av_log(nullptr, AV_LOG_WARNING, "\n");
    std::vector<std::size_t> sizes;
    // Text without spaces stands unquoted here, so taking off the prefix leaves exactly the text's
    // length; quotes would add 2.
    for (const auto& line : ffmpeg_lines(capture)) sizes.push_back(line.fields.size() - std::string(" from=ffmpeg text=").size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2048, 904}));
}

}  // namespace
}  // namespace ov::codec
