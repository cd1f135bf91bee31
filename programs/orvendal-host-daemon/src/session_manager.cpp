#include "ov/host_daemon/session_manager.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <functional>

#include "ov/async/first_of.h"
#include "ov/async/oneshot.h"
#include "ov/async/task.h"
#include "ov/base/log.h"
#include "ov/host_daemon/agent_hangup.h"
#include "ov/host_daemon/selfinit.h"

namespace ov::host_daemon::imp {

namespace {

const ov::log::Target kManagerLog{"orvendal_host_daemon::imp"};

using host_ipc::SessionPhase;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> session_task(SessionRun run, selfinit::SessionPlan plan, agent_link::AgentConn agent,
                                   async::WatchReceiver<bool> shutdown, PhaseCallback phase,
                                   async::OneShotSender<Status> done) {
    auto result = co_await run(std::move(plan), std::move(agent), std::move(shutdown), std::move(phase));
    done.send(std::move(result));
}

// Ends when the agent has gone while `watched` holds, as the session
// manager sees it without reading the connection: the agent's frames are
// left for the session that reads them.
asio::awaitable<void> agent_left_while(const agent_link::HangUpWatch& agent, std::function<bool()> watched,
                                       std::chrono::milliseconds period) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (watched() && agent.hung_up()) co_return;
        asio::steady_timer timer(executor, period);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // abandoned: the race it is part of is decided
    }
}

// Ends when the agent has gone while its session still waits for a viewer.
// The session reads the agent only once a viewer has paired; until then an
// agent that left (logged out, crashed) would go unnoticed, and the daemon
// would go on offering a code for a session that can no longer serve. After
// pairing the session's own agent reader sees the end and ends the session,
// which then also closes the relay side in order.
asio::awaitable<void> agent_left_before_pairing(const agent_link::HangUpWatch& agent, const PhaseCallback& phase,
                                                std::chrono::milliseconds period) {
    return agent_left_while(agent, [phase] { return !phase.paired(); }, period);
}

// Drops the stored plan of a user who is no longer root or the console user.
void drop_plan_of_user_who_left(PlanSlot& slot, const PeerAccess& access) {
    if (const auto owner = slot.drop_if_refused(access))
        kManagerLog.info("dropping the session plan of a user who is no longer root or the console user",
                         "uid", *owner);
}

// A session's plan, and whether it is the one the desktop application
// stored (else the daemon's own).
struct FoundPlan {
    OwnedPlan owned;
    bool stored = false;
};

// The daemon's own plan is root's. A stored plan is asked for its user
// afresh: a console change the seam has not reported yet must not let the
// plan of the user who left serve the next user's agent.
asio::awaitable<std::optional<FoundPlan>> find_plan(const ManagerParts& parts) {
    DaemonEnv& env = *parts.env;
    auto own = co_await env.blocking.run(
        [&env]() -> Result<std::optional<selfinit::SessionPlan>> { return selfinit::try_self_init(env); });
    if (own && *own) co_return FoundPlan{OwnedPlan{std::move(**own), 0}, false};
    drop_plan_of_user_who_left(*parts.plan, *parts.access);
    auto stored = parts.plan->copy(*parts.access);
    if (!stored) co_return std::nullopt;
    co_return FoundPlan{std::move(*stored), true};
}

// Ends when the stored plan a session runs is withdrawn or replaced by
// another while no viewer has paired with it. Such a session serves nobody,
// and its code and password are ones the desktop application has stopped
// showing (a sign-in, a new password): left registered, they would open the
// machine to whoever still holds them, and keep the new plan from running
// until that viewer left. A paired session runs on to its own end. The
// daemon's own plan is left to it: the slot is not what it runs.
// `changes` was taken before the plan was copied out of the slot.
asio::awaitable<void> plan_gone_before_pairing(const PlanSlot& slot, async::WatchReceiver<std::uint64_t> changes,
                                               std::optional<OwnedPlan> running, const PhaseCallback& phase) {
    for (;;) {
        const bool more = co_await changes.changed();
        if (!more) co_return;  // abandoned: the race it is part of is decided
        if (running && !phase.paired() && slot.peek() != running) co_return;
    }
}

// The plan of a user who has left the console is dropped when the change is
// seen, whether or not an agent is linked then: the user coming back starts
// again from its application.
asio::awaitable<void> drop_plans_of_users_who_leave(std::shared_ptr<PlanSlot> slot,
                                                    const PeerAccess& access) {
    auto changes = access.changes();
    for (;;) {
        drop_plan_of_user_who_left(*slot, access);
        const bool more = co_await changes.changed();
        if (!more) co_return;
    }
}

// The value of a wait, kept beside a race of waits that keeps none.
template <class T>
asio::awaitable<void> keep(asio::awaitable<T> wait, std::optional<T>& out) {
    out.emplace(co_await std::move(wait));
}

// A user who has left the console (switched away, logged out) keeps no agent
// linked: its screen and input are no longer what the console shows, and the
// code and password of its session must reach no one, least of all the next
// user's application. Root's agent is never ended so.
void log_left_console(std::uint32_t session_id) {
    kManagerLog.info("agent's user is no longer root or the console user; ending its session", "session_id",
                     session_id);
}

// Why a running session ended because a user left the console: its agent's
// user, else the user its plan belongs to (whose relay, code and password
// must serve no one any more).
void log_left_console(const PeerAccess& access, std::uint32_t session_id, uid_t plan_owner) {
    if (!access.allowed(session_id)) {
        log_left_console(session_id);
        return;
    }
    kManagerLog.info("session plan's user is no longer root or the console user; ending its session", "uid",
                     plan_owner, "session_id", session_id);
}

// A newer agent handshaken during the running wait is the next pass's agent,
// whichever wait ended the session: the session's end, its agent's leaving
// or a console change may win the race in the very turn in which the newer
// agent's handshake completes, and an agent that did all it should must not
// be turned away for that. Unless its own user has left the console since
// its handshake: it is closed then, and supersedes nothing. True when kept.
bool keep_newer_agent(const PeerAccess& access, agent_link::AgentConn newer, bool superseding,
                      std::optional<agent_link::AgentConn>& pending) {
    if (!access.allowed(newer.session_id)) {
        kManagerLog.info("new agent's user is no longer root or the console user; closing it", "session_id",
                         newer.session_id);
        return false;
    }
    if (superseding)
        kManagerLog.info("new agent connected; superseding stale session", "session_id", newer.session_id);
    pending = std::move(newer);
    return true;
}

// The code a session of `plan` was last shown under, kept for the plan's
// next session.
struct GivenCode {
    OwnedPlan plan;
    std::string code;
};

// The pause a session that ended before any viewer paired puts before the
// next attempt: each such end has its agent back at once, and without it a
// relay that registers the host and turns it away, or cannot be reached, is
// dialled again as fast as it answers, and an enrolled daemon's conductor
// asked for a ticket as often. Until `at`, unless the plan changes first, as
// `plan_changes` says: taken before the ended session's plan was looked up,
// it also counts a change made while that session ran.
struct Retry {
    Clock::time_point at;
    async::WatchReceiver<std::uint64_t> plan_changes;
};

enum class PauseEnd { due, plan_changed, agent_left, left_console, cancelled };

// Waits on a copy: a change that comes as another wait wins the race stays
// unseen on the caller's receiver.
asio::awaitable<void> slot_changed(async::WatchReceiver<std::uint64_t> changes) {
    const bool more = co_await changes.changed();
    (void)more;  // a change, or the race abandoned it
}

// The pause before `agent`'s session. A plan stored, withdrawn or dropped is
// what the user wants now, and ends it; so does the agent's user leaving the
// console, or the agent leaving (the next agent waits out the rest). The
// manager does not accept meanwhile, as during its idle wait: a newer agent
// waits in the listen queue and supersedes this one's session as soon as it
// runs.
asio::awaitable<PauseEnd> pause_before_retry(const ManagerParts& parts, const Retry& retry,
                                             agent_link::AgentConn& agent) {
    const PeerAccess& access = *parts.access;
    const auto session_id = agent.session_id;
    asio::steady_timer due(co_await asio::this_coro::executor, retry.at);
    agent_link::HangUpWatch hang_up(agent);
    const auto first = co_await async::first_of(
        due.async_wait(asio::use_awaitable), parts.wake->notified(), slot_changed(retry.plan_changes),
        access.until_refused(session_id),
        agent_left_while(hang_up, [] { return true; }, parts.env->periods.agent_watch));
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return PauseEnd::cancelled;
    if (first == 3 || !access.allowed(session_id)) co_return PauseEnd::left_console;
    // A plan change at the same moment is still unseen on `retry`: the next
    // agent's pause ends on it at once.
    if (first == 4) co_return PauseEnd::agent_left;
    if (first == 1 || first == 2 || retry.plan_changes.has_changed()) co_return PauseEnd::plan_changed;
    co_return PauseEnd::due;
}

// `session_slot` holds the running session's task for the caller, which
// ends it once the loop has ended, however the loop ended.
asio::awaitable<void> manager_loop(ManagerParts parts, std::shared_ptr<async::TaskHandle> session_slot) {
    const auto& periods = parts.env->periods;
    const PeerAccess& access = *parts.access;
    auto executor = co_await asio::this_coro::executor;
    std::optional<agent_link::AgentConn> pending;
    std::optional<GivenCode> given;
    // The pause the next failed attempt puts before the one after it.
    auto delay = periods.retry_first_delay;
    std::optional<Retry> retry;
    for (;;) {
        agent_link::AgentConn agent;
        if (pending) {
            agent = std::move(*pending);
            pending.reset();
        } else {
            auto accepted = co_await agent_link::accept(*parts.listener, access, periods.hello_timeout);
            if (!accepted) {
                auto cancel = co_await asio::this_coro::cancellation_state;
                if (cancel.cancelled() != asio::cancellation_type::none) co_return;
                kManagerLog.warn("agent accept failed; retrying", "error", accepted.error());
                continue;
            }
            agent = std::move(*accepted);
        }
        const auto session_id = agent.session_id;
        kManagerLog.info("agent connected; starting session", "session_id", session_id);

        // Before the plan is looked up: an enrolled daemon's lookup asks
        // the conductor, and a plan stored during the pause is the one to
        // run. The status stays what the failed attempt left.
        if (retry) {
            const auto ended = co_await pause_before_retry(parts, *retry, agent);
            if (ended == PauseEnd::cancelled) co_return;
            if (ended == PauseEnd::left_console) {
                log_left_console(session_id);
                parts.status->publish(Snapshot{});
                continue;  // the agent connection closes here
            }
            if (ended == PauseEnd::agent_left) {
                kManagerLog.debug("agent left before the session was retried", "session_id", session_id);
                continue;
            }
            if (ended == PauseEnd::plan_changed) delay = periods.retry_first_delay;
            retry.reset();
        }

        // Self-initialisation may wait on the conductor for its whole limit:
        // the agent's user leaving meanwhile ends the wait.
        auto plan_changes = parts.plan->changes();
        std::optional<std::optional<FoundPlan>> found;
        const auto planned =
            co_await async::first_of(keep(find_plan(parts), found), access.until_refused(session_id));
        if (planned == 1) {
            log_left_console(session_id);
            parts.status->publish(Snapshot{});
            continue;  // the agent connection closes here
        }
        auto& plan = *found;
        // A session of the same plan that no viewer joined is tried again
        // under the code the relay gave it, which the page shows: a code
        // that changed with every attempt would outrun a user reading it
        // out. The relay may still give another.
        const std::optional<OwnedPlan> as_found = plan ? std::optional<OwnedPlan>(plan->owned) : std::nullopt;
        if (plan && given && given->plan == plan->owned) plan->owned.plan.desired_code = given->code;
        given.reset();
        if (!plan) {
            parts.status->publish(Snapshot{});
            asio::steady_timer idle(executor, periods.idle_wait);
            const auto woken =
                co_await async::first_of(parts.wake->notified(), idle.async_wait(asio::use_awaitable),
                                         access.until_refused(session_id));
            if (woken == 2) log_left_console(session_id);
            agent = {};
            continue;
        }

        const auto code = plan->owned.plan.desired_code;
        const auto password = plan->owned.plan.password;
        const auto plan_owner = plan->owned.owner;
        const auto stored = plan->stored ? std::optional<OwnedPlan>(plan->owned) : std::nullopt;
        parts.status->publish(Snapshot{code, password, SessionPhase::Connecting, session_id, plan_owner});
        PhaseCallback phase(code, password, parts.status, session_id, plan_owner);
        auto shutdown = async::watch<bool>(false);
        auto done = async::oneshot<Status>();
        agent_link::HangUpWatch hang_up(agent);
        auto& session = *session_slot =
            async::spawn(executor, session_task(parts.run_session, std::move(plan->owned.plan), std::move(agent),
                                                shutdown.tx.subscribe(), phase, std::move(done.tx)));
        bool left_console = false;
        bool plan_gone = false;
        // Ended by itself before a viewer paired.
        bool attempt_failed = false;
        for (;;) {
            std::optional<std::optional<Status>> ended;
            std::optional<Result<agent_link::AgentConn>> newer;
            const auto first = co_await async::first_of(
                keep(done.rx.wait(), ended),
                keep(agent_link::accept(*parts.listener, access, periods.hello_timeout), newer),
                agent_left_before_pairing(hang_up, phase, periods.agent_watch),
                access.until_refused(session_id, plan_owner),
                plan_gone_before_pairing(*parts.plan, plan_changes, stored, phase));
            auto cancel = co_await asio::this_coro::cancellation_state;
            if (cancel.cancelled() != asio::cancellation_type::none) {
                // The manager itself is being ended: every wait of the race
                // was cut short, none of them says anything. The caller
                // waits for the session's end.
                session.abort();
                co_return;
            }
            if (first == 1 && !*newer) {
                kManagerLog.warn("agent accept (supersede watch) failed; retrying", "error", newer->error());
                co_await sleep_for(periods.supersede_retry);
                continue;
            }
            const bool kept =
                newer && *newer && keep_newer_agent(access, std::move(**newer), first == 1, pending);
            // A newer agent closed so supersedes nothing: the session goes on.
            if (first == 1 && !kept) continue;
            // A plan dropped because its user left the console is that
            // user's leaving, whichever of the two waits saw it first.
            if (first == 3 || (first == 4 && !(access.allowed(session_id) && access.allowed(plan_owner)))) {
                log_left_console(access, session_id, plan_owner);
                left_console = true;
            } else if (first == 4) {
                plan_gone = true;
                kManagerLog.info(parts.plan->peek() ? "session plan replaced before a viewer paired; ending session"
                                                    : "session plan withdrawn before a viewer paired; ending session",
                                 "session_id", session_id);
            } else if (first == 2) {
                kManagerLog.info("agent left before a viewer paired; ending session", "session_id", session_id);
            } else if (first == 0) {
                // The broker returns an error for every end of its own
                // before pairing (refused, closed, unreachable, a pin
                // mismatch); success only for the shutdown signal, which
                // fires once the manager has left it. An orderly end that
                // served no one still counts: it too would have the relay
                // dialled again at once. Its agent may have gone by now
                // without having left first: a session lets go of its
                // agent as it ends, and the agent leaves on that.
                attempt_failed = !phase.paired();
                auto& result = *ended;
                if (!result)
                    kManagerLog.warn("broker session ended with error", "error", "session task ended without a result");
                else if (!*result)
                    kManagerLog.warn("broker session ended with error", "error", result->error());
            }
            break;
        }

        // The session may go on reporting phases while it runs down; none
        // of them may land after the end status.
        phase.retire();
        if (!left_console && !phase.paired())
            if (auto shown = phase.code()) given = GivenCode{*as_found, std::move(*shown)};
        if (attempt_failed) {
            kManagerLog.info("session ended before a viewer paired; retrying", "session_id", session_id,
                             "retry_in_ms", delay.count());
            retry = Retry{Clock::now() + delay, std::move(plan_changes)};
            delay = std::min(delay * 2, periods.retry_max_delay);
        } else if (phase.paired() || plan_gone) {
            // A viewer paired: the relay serves. A new or withdrawn plan is
            // the user's, who wants it now.
            delay = periods.retry_first_delay;
        }
        if (left_console) {
            // Cut at once rather than when the session lets go of it: a
            // paired session's tasks hold the connection until they have
            // run down, and the agent must neither capture nor inject for a
            // viewer any longer. Idle, with nothing of the session in it.
            hang_up.cut();
            parts.status->publish(Snapshot{});
        } else if (plan_gone) {
            // What the slot holds now is what the daemon serves next: the
            // ended session's code and password are shown no more.
            if (auto next = parts.plan->copy(access))
                parts.status->publish(Snapshot{next->plan.desired_code, next->plan.password, SessionPhase::Connecting,
                                               std::nullopt, next->owner});
            else
                parts.status->publish(Snapshot{});
        } else {
            parts.status->publish(
                Snapshot{code, password, SessionPhase::Reconnecting, session_id, plan_owner});
        }
        kManagerLog.info("session ended; waiting for agent to reconnect");
        session.abort();
        co_await session.join();
        hang_up.close();
        shutdown.tx.reset();
    }
}

}  // namespace

asio::awaitable<void> run_session_manager(ManagerParts parts) {
    // The loop races its waits (the session's end against a newer agent's
    // handshake, and that handshake's hello against its time limit) in
    // Asio's parallel groups, which run each wait as a coroutine of its own
    // on the executor the race was started from, and whose cancellation
    // signals and slots are not safe to use from two threads at once. On
    // the runtime's executor, whose several threads take whatever is
    // ready, the wait that ended first cancelled the others from its
    // thread while they ran on another: a newer agent's handshake was
    // installing the cancellation handler of its hello's race while the
    // previous agent's leaving, or the end of its session, cancelled it,
    // or freed the handshake's frame under the cancellation. With agents
    // superseding one another quickly the daemon crashed. On a strand of
    // its own the loop and every wait it starts run one at a time,
    // whatever executor the caller is on.
    auto session = std::make_shared<async::TaskHandle>();
    auto executor = co_await asio::this_coro::executor;
    auto plans = async::spawn(executor, drop_plans_of_users_who_leave(parts.plan, *parts.access));
    auto loop = async::spawn(executor, manager_loop(std::move(parts), session));
    co_await loop.join();
    // The caller is being aborted: the loop ends too, and is waited for, so
    // that nothing it uses is released under it. So is the session it was
    // running: an aborted loop leaves it without waiting (or is thrown out
    // of its wait, an abort being thrown from the first wait after it), and
    // nothing of the manager outlives the manager.
    co_await asio::this_coro::reset_cancellation_state();
    loop.abort();
    co_await loop.join();
    session->abort();
    co_await session->join();
    plans.abort();
    co_await plans.join();
    if (auto failure = loop.failure()) std::rethrow_exception(failure);
}

}  // namespace ov::host_daemon::imp
