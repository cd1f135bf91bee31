#include "ov/host_daemon/snapshot.h"

#include <mutex>

#include "ov/host_daemon/session_run.h"

namespace ov::host_daemon {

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
    bool paired = false;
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
    Snapshot snapshot;
    {
        std::lock_guard lock(shared_->mu);
        if (assigned_code) shared_->code = std::move(assigned_code);
        if (phase == host_ipc::SessionPhase::Paired) shared_->paired = true;
        snapshot.code = shared_->code;
        snapshot.password = shared_->password;
        snapshot.agent_uid = shared_->agent_uid;
        snapshot.plan_owner = shared_->plan_owner;
    }
    snapshot.phase = phase;
    shared_->status->publish(std::move(snapshot));
}

bool PhaseCallback::paired() const {
    std::lock_guard lock(shared_->mu);
    return shared_->paired;
}

}  // namespace imp
}  // namespace ov::host_daemon
