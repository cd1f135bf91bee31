// Session frames as a viewer reads them: whatever parses must be exactly the
// frame the writer would lay out for the same header and payload, and the
// writer's own frames always read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "ov/host_engine/session_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ov::fuzz::Input::split(data, size);
    if (!input) return 0;
    using namespace ov::host_engine;

    if (auto view = parse_frame(input->rest)) {
        ov::fuzz::check(view->payload.size() == view->header.payload_len, "the payload is the announced length");
        auto rebuilt = build_frame(view->header.pts_us, view->header.flags, view->payload);
        ov::fuzz::check(rebuilt.has_value(), "a parsed frame can be written again");
        ov::fuzz::check(rebuilt->size() == input->rest.size() &&
                            std::memcmp(rebuilt->data(), input->rest.data(), rebuilt->size()) == 0,
                        "a parsed frame is written back byte for byte");
    }

    // The same bytes as a payload under a header taken from the input.
    std::uint64_t pts = 0;
    std::uint32_t flags = 0;
    if (input->rest.size() >= 12) {
        std::memcpy(&pts, input->rest.data(), 8);
        std::memcpy(&flags, input->rest.data() + 8, 4);
    }
    auto frame = build_frame(pts, flags, input->rest);
    ov::fuzz::check(frame.has_value(), "any payload that fits can be written");
    auto back = parse_frame(*frame);
    ov::fuzz::check(back.has_value(), "a written frame parses");
    ov::fuzz::check(back->header.pts_us == pts && back->header.flags == flags, "the header reads back");
    ov::fuzz::check(back->payload.size() == input->rest.size() &&
                        (input->rest.empty() ||
                         std::memcmp(back->payload.data(), input->rest.data(), input->rest.size()) == 0),
                    "the payload reads back");
    return 0;
}
