// Every message type through the JSON reader; whatever reads must write a
// form that reads back to the same written form.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_ipc/agent_event.h"
#include "ov/host_ipc/hello.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_ipc/ui_event.h"
#include "ov/proto/cursor.h"
#include "ov/proto/file_ops.h"
#include "ov/proto/host_control.h"
#include "ov/proto/input_event.h"
#include "ov/proto/json.h"
#include "ov/proto/monitor_list.h"
#include "ov/proto/relay_handshake.h"
#include "ov/proto/session_code.h"
#include "ov/proto/viewer_records.h"

namespace {

// Text that T refuses is no finding. The first written form, not the input, is the reference, so
// spacing or key order in the input may differ from what is written.
template <class T>
void round_trip(std::string_view text) {
    auto first = ov::proto::from_json<T>(text);
    if (!first) return;
    const std::string written = ov::proto::to_json(*first);
    auto second = ov::proto::from_json<T>(written);
    // Kept apart from check so that second.error() is touched only when there is an error.
    if (!second) ov::fuzz::fail("written form reads back", written + "\n" + second.error().to_string());
    // Comparing the two strings needs no equality operator on T.
    const std::string rewritten = ov::proto::to_json(*second);
    ov::fuzz::check(rewritten == written, "read -> write -> read agrees", written + "\n" + rewritten);
}

template <class... T>
struct Types {
    static constexpr std::size_t count = sizeof...(T);
    static void dispatch(std::size_t index, std::string_view text) {
        // Exactly one operand matches for an index below count, so a single type is tried per
        // input.
        std::size_t i = 0;
        ((i++ == index ? round_trip<T>(text) : void()), ...);
    }
};

using Messages = Types<ov::proto::HostControlCmd, ov::proto::HostControlResult, ov::proto::InputEvent,
                       ov::proto::FileOpRequest, ov::proto::FileOpResponse, ov::proto::FileStreamClient,
                       ov::proto::FileStreamServer, ov::proto::CursorImage, ov::proto::MonitorList,
                       ov::proto::EncoderInfo, ov::proto::HostLockState, ov::proto::ClientHello,
                       ov::proto::RelayHello, ov::proto::SessionCode, ov::host_ipc::Hello, ov::host_ipc::HelloAck,
                       ov::host_ipc::AgentBound, ov::host_ipc::AgentEvent, ov::host_ipc::UiBound,
                       ov::host_ipc::UiEvent>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ov::fuzz::Input::split(data, size);
    if (!input) return 0;
    // Twenty types: selector 42 gives 42 % 20 = 2, ov::proto::InputEvent. Adding or reordering
    // types changes which one an existing corpus input reaches.
    Messages::dispatch(input->selector % Messages::count, input->text());
    return 0;
}
