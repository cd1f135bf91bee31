// The answer channel of one page call: exactly one answer, a JSON value or a
// failure text, from whichever thread finishes the call. A call dropped
// without an answer still gets one, so no page promise waits forever.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace ov::platform::shell {

class Reply {
public:
    // Receives the one answer: ok with a JSON text, or a failure text.
    using Sink = std::function<void(bool ok, std::string text)>;

    Reply() = default;
    explicit Reply(Sink sink);
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // Later answers after the first are ignored.
    void ok(std::string json);
    void fail(std::string text);
    bool answered() const;

private:
    struct State {
        Sink sink;
        std::atomic<bool> done{false};
    };
    void answer(bool ok, std::string text);
    std::shared_ptr<State> state_;
};

// The failure a call gets when it is dropped unanswered.
inline constexpr const char* kDroppedCallText = "command ended without an answer";

}  // namespace ov::platform::shell
