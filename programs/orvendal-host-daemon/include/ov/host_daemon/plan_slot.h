// The desktop application's session plan, kept for the session manager with
// the user whose application handed it over. The lock is held only to swap
// or copy the plan, never across a wait, nor while the console is asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "ov/async/watch.h"
#include "ov/host_daemon/peer_access.h"
#include "ov/host_daemon/session_plan.h"

namespace ov::host_daemon {

// A plan and the user it belongs to: the peer of the ui.sock connection that
// stored it, or root for the daemon's own.
struct OwnedPlan {
    selfinit::SessionPlan plan;
    uid_t owner = 0;

    bool operator==(const OwnedPlan&) const = default;
};

// A plan carries its user's relay, code and password: it serves agents only
// while that user is root or the console user. Left in the slot after its
// user has left the console, it would offer the next user's screen to
// whomever the code was given.
class PlanSlot {
public:
    void store(selfinit::SessionPlan plan, uid_t owner) {
        std::optional<OwnedPlan> old;
        std::lock_guard lock(mu_);
        old = std::exchange(plan_, OwnedPlan{std::move(plan), owner});
        changed();
    }
    void clear() {
        std::optional<OwnedPlan> old;
        std::lock_guard lock(mu_);
        old = std::exchange(plan_, std::nullopt);
        changed();
    }

    // Every store and clear from now on counts as a change for the
    // subscription; what the slot then holds is asked anew.
    async::WatchReceiver<std::uint64_t> changes() const { return changes_.subscribe(); }

    // A copy while its user may be served, asked now; the slot keeps its
    // plan. None for a plan whose user may not, also before the console
    // seam has reported the change.
    std::optional<OwnedPlan> copy(const PeerAccess& access) const {
        auto plan = peek();
        if (plan && !access.allowed(plan->owner)) return std::nullopt;
        return plan;
    }

    // Drops the plan when its user may no longer be served; the user whose
    // plan it dropped, if one. A plan stored meanwhile is kept.
    std::optional<uid_t> drop_if_refused(const PeerAccess& access) {
        auto [plan, version] = peek_versioned();
        if (!plan || access.allowed(plan->owner)) return std::nullopt;
        std::optional<OwnedPlan> old;
        std::lock_guard lock(mu_);
        if (version_ != version) return std::nullopt;
        old = std::exchange(plan_, std::nullopt);
        changed();
        return plan->owner;
    }

    // What the slot holds, unchecked: to look at, never to run a session.
    std::optional<OwnedPlan> peek() const { return peek_versioned().first; }

private:
    // Under the lock.
    void changed() { changes_.send(++version_); }

    std::pair<std::optional<OwnedPlan>, std::uint64_t> peek_versioned() const {
        std::lock_guard lock(mu_);
        return {plan_, version_};
    }

    mutable std::mutex mu_;
    std::optional<OwnedPlan> plan_;
    std::uint64_t version_ = 0;  // counts the stores and clears
    async::WatchSender<std::uint64_t> changes_ = async::watch<std::uint64_t>(0).tx;
};

}  // namespace ov::host_daemon
