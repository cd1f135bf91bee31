// Both base64 codecs and the session code. The encoder is checked against
// the decoders, the strict decoder accepts only what the encoder writes, and
// the lenient one agrees with the strict one wherever the strict one accepts.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ov/proto/base64.h"
#include "ov/proto/json.h"
#include "ov/proto/session_code.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void encode(std::span<const std::uint8_t> bytes) {
    const std::string text = ov::proto::base64_encode(bytes);
    ov::fuzz::check(text.size() == (bytes.size() + 2) / 3 * 4, "encoded length");
    ov::fuzz::check(ov::proto::session_base64_encode(bytes) == text, "both encoders agree");
    std::string appended = "prefix";
    ov::proto::base64_encode_append(bytes, appended);
    ov::fuzz::check(appended == "prefix" + text, "append encodes the same");
    const Bytes original(bytes.begin(), bytes.end());
    auto lenient = ov::proto::base64_decode(text);
    ov::fuzz::check(lenient && *lenient == original, "lenient decode inverts encode", text);
    auto strict = ov::proto::session_base64_decode(text);
    ov::fuzz::check(strict && *strict == original, "strict decode inverts encode", text);
}

void decode(std::string_view text) {
    auto strict = ov::proto::session_base64_decode(text);
    auto lenient = ov::proto::base64_decode(text);
    if (strict) {
        // Canonical input: exactly what the encoder writes for its bytes.
        ov::fuzz::check(ov::proto::base64_encode(*strict) == text, "strict decode takes only canonical text",
                        std::string(text));
        ov::fuzz::check(lenient && *lenient == *strict, "lenient decode agrees with strict", std::string(text));
    }
    if (lenient) {
        auto again = ov::proto::base64_decode(ov::proto::base64_encode(*lenient));
        ov::fuzz::check(again && *again == *lenient, "lenient decode is stable", std::string(text));
    }
}

void session_code(std::string_view text) {
    if (auto code = ov::proto::SessionCode::parse(text)) {
        for (auto b : code->bytes()) ov::fuzz::check(b >= '0' && b <= '9', "parsed code holds digits");
        ov::fuzz::check(ov::proto::SessionCode::parse(code->display()) == code, "display form parses back");
    }
    // Any nine bytes, as the relay may send them.
    ov::proto::SessionCode::Bytes raw{};
    for (std::size_t i = 0; i < raw.size() && i < text.size(); ++i) raw[i] = static_cast<std::uint8_t>(text[i]);
    const ov::proto::SessionCode code(raw);
    const std::string display = code.display();
    ov::fuzz::check(display.size() == 11, "display form has its separators", display);
    (void)code.log_form();
    auto read = ov::proto::from_json<ov::proto::SessionCode>(ov::proto::to_json(code));
    ov::fuzz::check(read && *read == code, "JSON form reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ov::fuzz::Input::split(data, size);
    if (!input) return 0;
    switch (input->selector % 3) {
        case 0: encode(input->rest); break;
        case 1: decode(input->text()); break;
        default: session_code(input->text()); break;
    }
    return 0;
}
