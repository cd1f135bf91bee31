// The desktop application's session plan, kept for the session manager. The
// lock is held only to swap or copy the plan, never across a wait.
#pragma once

#include <mutex>
#include <optional>

#include "ov/host_daemon/session_plan.h"

namespace ov::host_daemon {

class PlanSlot {
public:
    void store(selfinit::SessionPlan plan) {
        std::optional<selfinit::SessionPlan> old;
        std::lock_guard lock(mu_);
        old = std::exchange(plan_, std::move(plan));
    }
    void clear() {
        std::lock_guard lock(mu_);
        plan_.reset();
    }
    // A copy; the slot keeps its plan.
    std::optional<selfinit::SessionPlan> copy() const {
        std::lock_guard lock(mu_);
        return plan_;
    }

private:
    mutable std::mutex mu_;
    std::optional<selfinit::SessionPlan> plan_;
};

}  // namespace ov::host_daemon
