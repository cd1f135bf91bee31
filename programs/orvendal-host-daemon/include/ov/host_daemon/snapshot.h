// The one current account of the session the daemon prepares or runs: code,
// pairing password and phase. The session manager and each session's phase
// callback publish it; every UI connection mirrors it as
// code_session_status events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ov/async/watch.h"
#include "ov/host_ipc/session_phase.h"
#include "ov/host_ipc/ui_event.h"

namespace ov::host_daemon {

struct Snapshot {
    std::optional<std::string> code;
    std::optional<std::string> password;
    host_ipc::SessionPhase phase = host_ipc::SessionPhase::Idle;
    // The user of the agent whose session this is, none for an idle one: a
    // UI connection is shown the code and password only while that agent's
    // user may still be served, so that the next user at the console never
    // reads the last one's, however soon it connects after the change.
    std::optional<std::uint32_t> agent_uid{};
    // The user whose application handed over the plan the session runs
    // (root for the daemon's own), none for an idle one: shown under the
    // same rule, since the code and password are that user's.
    std::optional<std::uint32_t> plan_owner{};

    bool operator==(const Snapshot&) const = default;

    // code_session_status with the first three members and nothing else.
    host_ipc::UiEvent to_event() const;
};

// The status slot's publishing side, shared by every publisher: the slot
// stays open while any holder keeps it. Every publication counts as a change,
// also one that repeats the current value.
class StatusPublisher {
public:
    StatusPublisher() : StatusPublisher(async::watch<Snapshot>(Snapshot{})) {}

    void publish(Snapshot snapshot) { tx_.send(std::move(snapshot)); }
    Snapshot current() const { return tx_.get(); }
    // Starts at the value current now: only later publications are changes.
    async::WatchReceiver<Snapshot> subscribe() const { return tx_.subscribe(); }

private:
    explicit StatusPublisher(async::Watch<Snapshot> slot) : tx_(std::move(slot.tx)) {}
    async::WatchSender<Snapshot> tx_;
};

}  // namespace ov::host_daemon
