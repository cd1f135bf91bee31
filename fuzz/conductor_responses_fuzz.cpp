// The conductor client's readers of response bodies, and the UUID and date
// forms inside them.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ov/conductor_client/date_time.h"
#include "ov/conductor_client/records.h"
#include "ov/conductor_client/uuid.h"

namespace {

namespace cc = ov::conductor_client;

template <class... T>
struct Bodies {
    static constexpr std::size_t count = sizeof...(T);
    static void dispatch(std::size_t index, std::string_view text) {
        // The fold's operands run left to right and i++ compares before it counts, so index 2
        // calls only read_body<cc::LoginResp>. An index of count or more reads nothing. Results
        // are cast to void, so a refused body is no finding.
        std::size_t i = 0;
        ((i++ == index ? (void)cc::read_body<T>(text) : void()), ...);
    }
};

using Responses = Bodies<cc::ErrEnvelope, cc::UserView, cc::LoginResp, cc::RelayBriefInfo, cc::RelayPickResp,
                         cc::RelayConnectResp, cc::DeviceView, std::vector<cc::DeviceView>, cc::OrganizationBrief,
                         cc::RegisterDeviceResp, cc::PendingDiagnosticRequest, cc::DeviceHeartbeatResp>;

void scalars(std::string_view text) {
    // Both parsers get the same text, and text they refuse is passed over. A failed second parse
    // compares unequal, since uuid holds a value here.
    if (auto uuid = cc::Uuid::parse(text)) {
        const std::string form = uuid->to_string();
        ov::fuzz::check(cc::Uuid::parse(form) == uuid, "a UUID's text form parses back", form);
    }
    if (auto time = cc::DateTime::parse(text)) {
        const std::string form = time->to_string();
        ov::fuzz::check(cc::DateTime::parse(form) == time, "a date-time's text form parses back", form);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ov::fuzz::Input::split(data, size);
    if (!input) return 0;
    // The extra slot past the twelve body types stands for scalars: selector 12 goes there, 13
    // wraps to cc::ErrEnvelope.
    const std::size_t pick = input->selector % (Responses::count + 1);
    if (pick == Responses::count) {
        scalars(input->text());
    } else {
        Responses::dispatch(pick, input->text());
    }
    return 0;
}
