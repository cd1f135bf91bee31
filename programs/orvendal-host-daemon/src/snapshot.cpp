/*
 * Turns session phase reports into published snapshots, and a snapshot into a UI event. A
 * PhaseCallback keeps its state in one block behind a shared pointer, so its const methods can
 * change it. Once constructed, that block is read and written only under its mutex.
 */
#include "ov/host_daemon/snapshot.h"

#include <mutex>

#include "ov/host_daemon/session_run.h"

namespace ov::host_daemon {

// Only phase, code and password reach the UI; the agent uid and plan owner stay in the daemon.
host_ipc::UiEvent Snapshot::to_event() const {
    host_ipc::UiEvent::CodeSessionStatus status;
    status.status = phase;
    status.code = code;
    status.password = password;
    return status;
}

namespace imp {

struct PhaseCallback::Shared {
    std::mutex mu;
    std::optional<std::string> code;
    std::string password;
    std::shared_ptr<StatusPublisher> status;
    std::optional<std::uint32_t> agent_uid;
    std::optional<std::uint32_t> plan_owner;
    // Latches at the first Paired report: later phases do not clear it, and it can still be read
    // after retirement.
    bool paired = false;
    bool retired = false;
};

PhaseCallback::PhaseCallback(std::optional<std::string> code, std::string password,
                             std::shared_ptr<StatusPublisher> status, std::optional<std::uint32_t> agent_uid,
                             std::optional<std::uint32_t> plan_owner)
    : shared_(std::make_shared<Shared>()) {
    shared_->code = std::move(code);
    shared_->password = std::move(password);
    shared_->status = std::move(status);
    shared_->agent_uid = agent_uid;
    shared_->plan_owner = plan_owner;
}

void PhaseCallback::operator()(host_ipc::SessionPhase phase, std::optional<std::string> assigned_code) const {
    // Published under the lock that retiring takes: a report that found the
    // callback live has landed before retire() returns, never after the
    // status the manager publishes next.
    std::lock_guard lock(shared_->mu);
    if (shared_->retired) return;
    // A report without a code keeps the last one: after "123", a report with nullopt still
    // publishes "123".
    if (assigned_code) shared_->code = std::move(assigned_code);
    if (phase == host_ipc::SessionPhase::Paired) shared_->paired = true;
    shared_->status->publish(
        Snapshot{shared_->code, shared_->password, phase, shared_->agent_uid, shared_->plan_owner});
}

void PhaseCallback::retire() const {
    std::lock_guard lock(shared_->mu);
    shared_->retired = true;
}

bool PhaseCallback::paired() const {
    std::lock_guard lock(shared_->mu);
    return shared_->paired;
}

std::optional<std::string> PhaseCallback::code() const {
    std::lock_guard lock(shared_->mu);
    return shared_->code;
}

}  // namespace imp
}  // namespace ov::host_daemon
