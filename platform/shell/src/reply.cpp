/*
 * Delivers one answer per call to a sink: the first of ok, fail, destruction or being assigned
 * over wins, and later ones do nothing.
 */
#include "ov/platform/shell/reply.h"

namespace ov::platform::shell {

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        answer(false, kDroppedCallText);
        state_ = std::move(other.state_);
    }
    return *this;
}

Reply::~Reply() { answer(false, kDroppedCallText); }

void Reply::ok(std::string json) { answer(true, std::move(json)); }
void Reply::fail(std::string text) { answer(false, std::move(text)); }

bool Reply::answered() const { return !state_ || state_->done.load(); }

void Reply::answer(bool ok, std::string text) {
    // The exchange lets just one of several racing threads through; a Reply without state stays
    // silent.
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->sink) state_->sink(ok, std::move(text));
    state_->sink = nullptr;
}

}  // namespace ov::platform::shell
