// What happens on the benchmark's private display while a session runs: the
// coded strip that changes at random gaps, each change's time taken once the
// X server has made it, a busy region beside it that keeps the encoder at
// its quality's ceiling, as a real desktop in use does, and a square of fine
// detail that stays as it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coded_patch.h"
#include "fine_detail.h"
#include "ov/base/error.h"

namespace ov::line_bench {

// A numbered change, as the painter made it.
struct PaintedChange {
    std::uint64_t index = 0;
    std::int64_t at_ns = 0;  // CLOCK_MONOTONIC, once the X server had made it
};

class CodedPainter {
public:
    struct Options {
        PatchPlace place{};
        std::chrono::milliseconds min_gap{100};
        std::chrono::milliseconds max_gap{300};
        std::uint32_t seed = 1;
    };
    // Paints change 0 at once, then the next at every gap until it goes.
    static Result<std::unique_ptr<CodedPainter>> start(const std::string& display, Options options);
    ~CodedPainter();
    CodedPainter(const CodedPainter&) = delete;
    CodedPainter& operator=(const CodedPainter&) = delete;

    // The changes made since the last call, in order.
    std::vector<PaintedChange> take();
    // No change after this one returns.
    void stop();

    struct Impl;

private:
    explicit CodedPainter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class ScreenLoad {
public:
    // The defaults give what a busy desktop gave the encoder at quality
    // high on loopback (1280x720): access units of 20 KB at the median and
    // key frames of about 100 KB, 5 Mbit/s in all: a detailed picture, a
    // tenth of it new in each frame.
    struct Options {
        int x = 300, y = 150, width = 960, height = 540;
        int block = 8;               // side of the blocks in pixels
        double changed_share = 0.1;  // of the blocks recoloured each frame
        std::chrono::milliseconds every{33};
        std::uint32_t seed = 2;
        // Every block painted once and left so: the same detail at rest,
        // whose key frames are as large as the busy screen's.
        bool still = false;
    };
    static Result<std::unique_ptr<ScreenLoad>> start(const std::string& display, Options options);
    ~ScreenLoad();
    ScreenLoad(const ScreenLoad&) = delete;
    ScreenLoad& operator=(const ScreenLoad&) = delete;

    struct Impl;

private:
    explicit ScreenLoad(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The square of fine detail (fine_detail.h), painted once and left there.
class FineDetail {
public:
    static Result<std::unique_ptr<FineDetail>> start(const std::string& display, const DetailPlace& place);
    ~FineDetail();
    FineDetail(const FineDetail&) = delete;
    FineDetail& operator=(const FineDetail&) = delete;

    struct Impl;

private:
    explicit FineDetail(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::line_bench
