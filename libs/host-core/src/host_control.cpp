/*
 * Carries out viewer commands as jobs posted to a pool and bounds how many exist at once. A
 * starter awaits room(), then calls a start method; except for the restore, that puts a JobSlot
 * into the job's closure. A command job turns its outcome into a result and sends it, and
 * destroying the closure gives the slot back and wakes room(). Jobs share ownership of the
 * services and the slot counter, so they do not need the HostControlJobs object to stay alive.
 */
#include "ov/host_core/host_control.h"

#include <asio/post.hpp>
#include <mutex>

#include "log_target.h"
#include "ov/async/detail/wait_list.h"
#include "ov/proto/json.h"

namespace ov::host_core {

namespace detail {
struct JobSlots {
    // A limit of 0 becomes 1: with 0, `taken < limit` could never hold and room() would wait for
    // good.
    explicit JobSlots(std::size_t l) : limit(l == 0 ? 1 : l) {}
    async::detail::Mutex mu;
    async::detail::WaitList waiting{mu};
    const std::size_t limit;
    std::size_t taken = 0;  // with `mu` held
};
}  // namespace detail

namespace {

// One job's place among those in flight, held by the job and given back when
// it is destroyed: after the job has run, or unrun by a pool that is being
// taken apart, which would otherwise leave the receiver waiting for good.
class JobSlot {
public:
    // Counts without checking the limit; only the starter's earlier wait for room() keeps `taken`
    // within it.
    explicit JobSlot(std::shared_ptr<detail::JobSlots> slots) : slots_(std::move(slots)) {
        std::lock_guard lock(slots_->mu);
        ++slots_->taken;
    }
    // Moving leaves the source's pointer null, so however often the closure is moved on its way
    // through the pool, only the last holder lowers `taken`.
    JobSlot(JobSlot&&) noexcept = default;
    JobSlot& operator=(JobSlot&&) = delete;
    ~JobSlot() {
        if (!slots_) return;
        // The lock is released at the end of this body, before the member `slots_` is destroyed,
        // so the mutex still exists then even if this was the last reference.
        std::lock_guard lock(slots_->mu);
        --slots_->taken;
        slots_->waiting.wake_all();
    }

private:
    std::shared_ptr<detail::JobSlots> slots_;
};

}  // namespace

proto::HostControlResult host_control_result_for(const proto::HostControlCmd& command, std::optional<Error> error) {
    proto::HostControlResult result;
    result.cmd = std::string(proto::host_control_cmd_kind(command));
    if (error) result.error = outermost(*error);
    return result;
}

// The two strands are separate so that a slow clipboard write does not hold up an input block or
// its restore.
HostControlJobs::HostControlJobs(asio::any_io_executor pool, HostControlServices services, std::size_t in_flight_limit)
    : pool_(pool), input_block_(asio::make_strand(pool)), clipboard_(asio::make_strand(pool)),
      services_(std::make_shared<const HostControlServices>(std::move(services))),
      slots_(std::make_shared<detail::JobSlots>(in_flight_limit)) {}

// A true answer reserves nothing, as the place is taken only by the start call that follows. With
// a limit of 4 and 3 taken, two starters could both be told true and bring the count to 5, so a
// single starter should go straight from here to its start call.
asio::awaitable<bool> HostControlJobs::room() const {
    // This copy keeps the slots alive while the coroutine is suspended; the predicate below holds
    // only a raw pointer.
    auto s = slots_;
    for (;;) {
        bool free = false;
        {
            std::lock_guard lock(s->mu);
            free = s->taken < s->limit;
        }
        if (free) co_return true;
        const bool woken = co_await s->waiting.wait(s, [raw = s.get()] { return raw->taken < raw->limit; });
        if (!woken) co_return false;
    }
}

std::size_t HostControlJobs::in_flight() const {
    std::lock_guard lock(slots_->mu);
    return slots_->taken;
}

namespace {

void send_result(ResultSender& results, proto::HostControlResult result) {
    // Closed: the session has ended and nobody reads results any more.
    results.send_blocking(std::move(result));
}

}  // namespace

std::string outermost(const Error& error) {
    auto chain = error.chain();
    return chain.empty() ? error.cause() : chain.front();
}

Status run_host_command(const HostControlServices& services, const proto::HostControlCmd& command) {
    using C = proto::HostControlCmd;
    auto& system = *services.system;
    return std::visit(
        [&](const auto& c) -> Status {
            using T = std::decay_t<decltype(c)>;
            // Chosen at compile time for each alternative, so a command gets either its system
            // call or a fixed refusal.
            if constexpr (std::is_same_v<T, C::SendCtrlAltDel>) {
                return fail("Ctrl+Alt+Del has no equivalent on this platform");
            } else if constexpr (std::is_same_v<T, C::LockWorkstation>) {
                return system.display_sleep();
            } else if constexpr (std::is_same_v<T, C::Reboot>) {
                return system.restart_from_session();
            } else if constexpr (std::is_same_v<T, C::OpenSystemPanel>) {
                return system.open_panel(c.panel);
            } else if constexpr (std::is_same_v<T, C::Unknown>) {
                return fail("unknown host-control command (upgrade host)");
            } else if constexpr (std::is_same_v<T, C::SetBlackout>) {
                // Nothing would be blacked out: a success here would tell the
                // viewer the screen is hidden when it is not.
                return fail("set_blackout is not supported in the in-app host mode");
            } else if constexpr (std::is_same_v<T, C::LogoffActiveSession>) {
                return fail("logoff_active_session is not supported in the in-app host mode");
            } else if constexpr (std::is_same_v<T, C::Shutdown>) {
                return fail("shutdown is not supported in the in-app host mode");
            } else if constexpr (std::is_same_v<T, C::SetDisplayResolution>) {
                return fail("set_display_resolution is not supported in the in-app host mode");
            } else {
                // Also catches SetInputDisabled and SetWallpaperRemoved, which start_command takes
                // out beforehand; passed here directly, they are refused, not applied.
                return fail(std::string(proto::host_control_cmd_kind(command)) +
                            " is not supported in the in-app host mode");
            }
        },
        static_cast<const proto::host_control_cmd::Variant&>(command));
}

void HostControlJobs::start_command(proto::HostControlCmd command, ResultSender results) {
    using C = proto::HostControlCmd;
    if (auto* block = std::get_if<C::SetInputDisabled>(&command)) {
        // Copied out first because `block` points into `command`, which the capture list below
        // moves away.
        const bool disabled = block->disabled;
        // The slot is made together with the closure, so the job counts from this call on, even
        // while it queues behind others on the strand. One job running and three queued already
        // fill the default limit of 4.
        asio::post(input_block_, [services = services_, command = std::move(command), results = std::move(results),
                                  disabled, slot = JobSlot(slots_)]() mutable {
            auto outcome = services->set_input_disabled(disabled);
            if (!outcome) log().warn("set_input_disabled failed", "error", outermost(outcome.error()), "disabled", disabled);
            send_result(results, host_control_result_for(command, outcome ? std::nullopt
                                                                           : std::optional<Error>(outcome.error())));
        });
        return;
    }
    if (auto* wallpaper = std::get_if<C::SetWallpaperRemoved>(&command)) {
        const bool removed = wallpaper->removed;
        // The answer is known at once but still goes through the pool, because sending the result
        // may block and must not do so on the caller's task.
        asio::post(pool_, [command = std::move(command), results = std::move(results), removed,
                           slot = JobSlot(slots_)]() mutable {
            Error error("set-wallpaper-removed not supported on this platform");
            log().warn("set_wallpaper_removed failed", "error", error.cause(), "removed", removed);
            send_result(results, host_control_result_for(command, error));
        });
        return;
    }
    // Posted to the pool itself and not to a strand, so these commands have no guaranteed order
    // among themselves.
    asio::post(pool_, [services = services_, command = std::move(command), results = std::move(results),
                       slot = JobSlot(slots_)]() mutable {
        auto outcome = run_host_command(*services, command);
        if (!outcome)
            log().warn("host control failed", "other", proto::to_json(command), "error", outermost(outcome.error()));
        send_result(results,
                    host_control_result_for(command, outcome ? std::nullopt : std::optional<Error>(outcome.error())));
    });
}

// There is no result queue here: a failed write is only logged, and the viewer is not told.
void HostControlJobs::start_clipboard_write(std::string text) {
    asio::post(clipboard_, [services = services_, text = std::move(text), slot = JobSlot(slots_)] {
        auto outcome = services->write_clipboard(text);
        if (!outcome) log().warn("clipboard write failed", "error", outcome.error().to_string());
    });
}

void HostControlJobs::start_input_restore() {
    // Unblocks without checking whether a block is in force. Sharing the strand matters: a block
    // still queued when this is posted runs first, so the last call made is the one with false.
    asio::post(input_block_, [services = services_] {
        auto outcome = services->set_input_disabled(false);
        if (!outcome)
            log().warn("cleanup: set_input_disabled(false) failed — host may need a reboot to recover its input",
                       "error", outermost(outcome.error()));
    });
}

}  // namespace ov::host_core
