/*
 * Follows a growing file or FIFO of change records without waiting for data. The descriptor stays
 * open between read_new calls, so a call returns just the records completed since the one before.
 */
#include "ov/testing/change_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ov::testing {

ChangeLogReader::ChangeLogReader(std::filesystem::path path) : path_(std::move(path)) {}

ChangeLogReader::~ChangeLogReader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<ScreenChange>> ChangeLogReader::read_new() {
    if (fd_ < 0) {
        // Non-blocking, so that a FIFO with no painter on it yet opens too.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            // No file yet is not an error: fd_ stays negative, so the next call tries to open it
            // again.
            if (errno == ENOENT) return std::vector<ScreenChange>{};
            return fail(Error::from_errno("open " + path_.string(), errno));
        }
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            partial_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;  // the end for now: the painter may append more
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return fail(Error::from_errno("read " + path_.string(), errno));
    }
    std::vector<ScreenChange> changes;
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(partial_.data() + start, end - start);
        auto change = parse_change_record(line);
        if (change) {
            changes.push_back(*change);
        } else {
            // A bad line is counted and skipped, and the first error is kept.
            ++malformed_;
            if (!first_malformed_) first_malformed_ = std::move(change).error().context("read " + path_.string());
        }
    }
    // Keeps an unfinished line: after "1 10\n2 2" the "2 2" waits here for its newline.
    partial_.erase(0, start);
    return changes;
}

}  // namespace ov::testing
