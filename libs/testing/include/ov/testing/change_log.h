// Follows the file (or FIFO) that ov-test-painter appends its change records
// to, from its start, without blocking: the viewer reads what is there before
// it matches the pictures it decoded so far.
//
// Link the CMake target orvendal_testing_latency.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ov/base/error.h"
#include "ov/testing/change_latency.h"

namespace ov::testing {

class ChangeLogReader {
public:
    explicit ChangeLogReader(std::filesystem::path path);
    ~ChangeLogReader();
    ChangeLogReader(const ChangeLogReader&) = delete;
    ChangeLogReader& operator=(const ChangeLogReader&) = delete;

    // The records completed since the last call; a line still being written
    // waits for its newline. A file that is not there yet reads as empty.
    // Lines that are no record are passed over and counted.
    Result<std::vector<ScreenChange>> read_new();

    std::uint64_t malformed() const { return malformed_; }
    // Why the first line passed over is no record.
    const std::optional<Error>& first_malformed() const { return first_malformed_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string partial_;
    std::uint64_t malformed_ = 0;
    std::optional<Error> first_malformed_;
};

}  // namespace ov::testing
