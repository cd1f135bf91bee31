#include "ov/host_lib/sessions.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "ov/base/log.h"
#include "ov/conductor_client/client.h"
#include "ov/host_ipc/ui_bound.h"
#include "ov/host_lib/fingerprint.h"
#include "ov/host_lib/registration.h"
#include "ov/host_lib/service_link.h"
#include "ov/proto/json.h"
#include "ov/transport/fingerprint.h"
#include "log_target.h"

namespace ov::host_lib {

constexpr auto json_schema(proto::type_tag<StartSessionArgs::Ticket>) {
    using T = StartSessionArgs::Ticket;
    return proto::record<T>("Ticket", proto::field("password", &T::password, proto::omit_empty));
}

constexpr auto json_schema(proto::type_tag<StartSessionArgs::Anonymous>) {
    using A = StartSessionArgs::Anonymous;
    return proto::record<A>("Anonymous", proto::field("password", &A::password, proto::omit_empty),
                            proto::field("desired_code", &A::desired_code, proto::omit_empty));
}

using ModeVariant = std::variant<StartSessionArgs::Ticket, StartSessionArgs::Anonymous>;

constexpr auto json_schema(proto::type_tag<ModeVariant>) {
    return proto::tagged<ModeVariant>("StartSessionArgs", "mode", {"ticket", "anonymous"});
}

namespace {

constexpr std::string_view kNotProvisioned =
    "host is not provisioned: needs either a logged-in user (generic mode) or an install-token bootstrap "
    "(configured mode)";

// The code and the password are each half of what a viewer needs to reach
// this machine, so a log line tells only whether one was given.
std::string optional_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(\"***\")";
}

// What both roads need from the relay the conductor gave.
struct Plan {
    std::string relay_addr;
    std::optional<std::string> fingerprint_text;
    std::optional<proto::SessionCode> desired_code;
    std::optional<std::string> password;
    std::optional<ConfiguredIdentity> identity;
    bool allow_audio = true;
    std::optional<HeartbeatHandle> heartbeat;
    // The device identity the plan was made under (AppData's generation).
    std::uint64_t generation = 0;
};

using Step = std::expected<void, std::string>;

// With a device credential that whoever is signed in may use, on;
// otherwise a signed-in user's Mac is registered now, also over the
// credential that another user's registration left behind.
Step ensure_enrolled(const Host& host) {
    const Persisted s = host.data->snapshot();
    if (s.device_credential && (!s.auth_token || !s.user_id || binding_serves(s, *s.user_id))) return {};
    if (!s.auth_token) return std::unexpected(std::string(kNotProvisioned));
    return ensure_device_registered(host.app, *host.data);
}

std::expected<conductor_client::Client, std::string> conductor(const Host& host, const std::string& base_url) {
    auto client = conductor_client::Client::create(base_url, {.timeout = host.app.conductor_timeout});
    if (!client) return std::unexpected("conductor client: " + client.error().to_string());
    return std::move(*client);
}

std::expected<Plan, std::string> ticket_plan(Host& host, const StartSessionArgs::Ticket& args,
                                             const std::string& base_url) {
    if (auto s = ensure_enrolled(host); !s) return std::unexpected(s.error());
    // Read before the credential: a change in between makes the plan count
    // as one of the old identity, never the other way round.
    const auto generation = host.data->identity_generation();
    auto [device_id, public_id] =
        host.data->with_state([](Persisted& p) { return std::pair(p.device_id, p.device_public_id_raw); });
    if (!device_id) return std::unexpected("ticket mode requires a registered device — re-login via orvendal-host");
    if (!public_id) return std::unexpected("ticket mode requires device_public_id in state.json — re-login");
    auto credential = host.data->device_credential();
    if (!credential) return std::unexpected("ticket mode requires a device credential — re-login via orvendal-host");
    auto client = conductor(host, base_url);
    if (!client) return std::unexpected(client.error());
    auto answer = client->device_relay_connect(*credential, std::nullopt);
    if (!answer) return std::unexpected("device_relay_connect: " + answer.error().to_string());
    host.data->set_rotation({answer->rotate_code_on_disconnect.value_or(false),
                             answer->rotate_password_on_disconnect.value_or(false),
                             answer->lock_host_on_disconnect.value_or(false)});
    Plan plan;
    plan.generation = generation;
    plan.relay_addr = answer->relay_addr;
    if (answer->relay) plan.fingerprint_text = answer->relay->tls_fingerprint;
    plan.identity = ConfiguredIdentity{stable_fingerprint(*host.app.machine), answer->code_mode_access, *device_id};
    plan.allow_audio = answer->allow_audio.value_or(true);
    static SteadyClock steady;  // for a host made without a clock of its own
    // An identity replaced during the relay-connect is not beaten for. A
    // credential the conductor rotates is: each beat takes the newest one
    // of this identity.
    if (host.data->identity_generation() == generation) {
        CredentialSource beat_with = [data = host.data, generation] { return data->credential_of(generation); };
        plan.heartbeat = spawn_device_heartbeat(base_url, std::move(beat_with), host.clock ? *host.clock : steady,
                                                host.heartbeat);
    }
    plan.desired_code = proto::SessionCode::parse(*public_id);
    plan.password = args.password;
    return plan;
}

std::expected<Plan, std::string> anonymous_plan(const Host& host, const StartSessionArgs::Anonymous& args,
                                                const std::string& base_url) {
    const auto generation = host.data->identity_generation();
    auto client = conductor(host, base_url);
    if (!client) return std::unexpected(client.error());
    auto pick = client->pick_public_relay();
    if (!pick) return std::unexpected("relay pick: " + pick.error().to_string());
    Plan plan;
    plan.generation = generation;
    plan.relay_addr = pick->relay_addr;
    plan.fingerprint_text = pick->relay.tls_fingerprint;
    if (args.desired_code) plan.desired_code = proto::SessionCode::parse(*args.desired_code);
    plan.password = args.password;
    return plan;
}

host_ipc::UiBound daemon_plan(const Plan& plan) {
    host_ipc::UiBound::StartCodeSession start;
    start.relay_addr = plan.relay_addr;
    start.password = plan.password.value_or("");
    if (plan.desired_code) start.desired_code = plan.desired_code->display();
    if (plan.identity) {
        start.owner_device_id = plan.identity->device_id.to_string();
        start.code_mode_access = plan.identity->code_mode_access;
    }
    // The daemon checks the pin itself; it gets the text as the conductor wrote it.
    start.relay_tls_fingerprint = plan.fingerprint_text;
    start.allow_audio = plan.allow_audio;
    return host_ipc::UiBound{std::move(start)};
}

// A start that fails after the heartbeat began must not leave a heartbeat
// that nothing records and so nothing can stop.
std::unexpected<std::string> abandon(Plan& plan, std::string text) {
    if (plan.heartbeat) plan.heartbeat->abort();
    return std::unexpected(std::move(text));
}

template <class Handle>
std::optional<Handle> take(std::mutex& mu, std::optional<Handle>& slot) {
    std::lock_guard lock(mu);
    return std::exchange(slot, std::nullopt);
}

struct TakenRunner {
    TaskHandle task;
    std::shared_ptr<ReportGate> reports;
};

// Aborts a runner taken out of its slot and keeps it among the ending ones
// for shut_down to wait for; those that have ended meanwhile are let go.
// From here on nothing it reports reaches the page.
void retire(SessionState& session, TakenRunner runner) {
    if (runner.reports) runner.reports->close();
    runner.task.abort();
    std::vector<TaskHandle> ended;
    {
        std::lock_guard lock(session.in_process_mu);
        auto& ending = session.ending_in_process;
        const auto gone =
            std::stable_partition(ending.begin(), ending.end(), [](const TaskHandle& r) { return !r.returned(); });
        std::move(gone, ending.end(), std::back_inserter(ended));
        ending.erase(gone, ending.end());
        ending.push_back(std::move(runner.task));
    }
    for (auto& r : ended) r.join();
}

// Takes the recorded runner out of its slot (caller holds in_process_mu).
std::optional<TakenRunner> take_recorded(SessionState& session) {
    if (!session.in_process_task) return std::nullopt;
    TakenRunner taken{std::move(*session.in_process_task), std::move(session.in_process_reports)};
    session.in_process_task.reset();
    return taken;
}

// Runs `swap` under `mu` while the device's identity is still `generation`;
// whether it ran.
template <class Swap>
bool swap_if_current(std::mutex& mu, const AppData& data, std::uint64_t generation, Swap swap) {
    std::lock_guard lock(mu);
    if (data.identity_generation() != generation) return false;
    swap();
    return true;
}

// Puts a newer start's runner (or none) in the slot and retires the one it
// replaces. When the device's identity has moved on since the start made
// its plan, nothing is recorded, the start's own runner is retired instead
// and the answer is false.
bool replace_runner(SessionState& session, const AppData& data, std::uint64_t generation,
                    std::optional<TakenRunner> next) {
    std::optional<TakenRunner> old;
    const bool current = swap_if_current(session.in_process_mu, data, generation, [&] {
        old = take_recorded(session);
        if (next) {
            session.in_process_task = std::move(next->task);
            session.in_process_reports = std::move(next->reports);
            next.reset();
        }
        session.in_process_generation = generation;
    });
    if (next) retire(session, std::move(*next));
    if (old) retire(session, std::move(*old));
    return current;
}

// The same for the heartbeat slot.
bool replace_heartbeat(SessionState& session, const AppData& data, std::uint64_t generation,
                       std::optional<HeartbeatHandle> next) {
    std::optional<HeartbeatHandle> old;
    const bool current = swap_if_current(session.heartbeat_mu, data, generation, [&] {
        old = std::exchange(session.heartbeat_task, std::move(next));
        next.reset();
        session.heartbeat_generation = generation;
    });
    if (next) next->abort();
    if (old) old->abort();
    return current;
}

// A binding, an unbinding or a registration that lands while a start talks
// to the conductor leaves the start's plan to the identity just replaced;
// the start then plans again under the new one, this many times at most.
constexpr int kStartAttempts = 3;

}  // namespace

Result<StartSessionArgs> read_start_session_args(std::string_view json) {
    OV_TRY(auto mode, proto::from_json<ModeVariant>(json));
    return StartSessionArgs{std::move(mode)};
}

std::string debug_form(const StartSessionArgs& args) {
    if (const auto* t = std::get_if<StartSessionArgs::Ticket>(&args.mode))
        return "Ticket { password: " + optional_text(t->password) + " }";
    const auto& a = std::get<StartSessionArgs::Anonymous>(args.mode);
    return "Anonymous { password: " + optional_text(a.password) +
           ", desired_code: " + optional_text(a.desired_code) + " }";
}

std::optional<SessionEvent> event_for(const RunnerReport& report, const std::optional<std::string>& password) {
    SessionEvent event;
    switch (report.kind) {
        case RunnerReport::Kind::Connecting: event.status = SessionStatus::Connecting; return event;
        case RunnerReport::Kind::Registered: event.status = SessionStatus::Waiting; break;
        case RunnerReport::Kind::ViewerConnected: event.status = SessionStatus::Paired; break;
        case RunnerReport::Kind::Reconnecting: event.status = SessionStatus::Reconnecting; return event;
        case RunnerReport::Kind::Error:
            event.status = SessionStatus::Error;
            event.message = report.message;
            return event;
    }
    if (report.code) event.code = report.code->display();
    event.password = password;
    return event;
}

TaskHandle spawn_in_process_session(platform::shell::Shell& shell, std::shared_ptr<SessionState> session,
                                    const InProcessRunner& runner, InProcessParams params,
                                    std::shared_ptr<ReportGate> reports) {
    RunnerStatus status = [&shell, session = std::move(session), reports = std::move(reports),
                           password = params.password](const RunnerReport& report) {
        auto event = event_for(report, password);
        if (event) reports->pass(shell, session->latest, *event);
    };
    return runner(std::move(params), std::move(status));
}

namespace {

// One pass of a start from its plan: true once what it started is recorded,
// false when the device's identity moved on meanwhile and it must plan again.
std::expected<bool, std::string> start_from_plan(platform::shell::Shell& shell, Host& host,
                                                 const StartSessionArgs& args, const std::string& base_url) {
    const auto* ticket = std::get_if<StartSessionArgs::Ticket>(&args.mode);
    auto planned = ticket ? ticket_plan(host, *ticket, base_url)
                          : anonymous_plan(host, std::get<StartSessionArgs::Anonymous>(args.mode), base_url);
    if (!planned) return std::unexpected(planned.error());
    Plan& plan = *planned;
    if (host.data->identity_generation() != plan.generation) {
        if (plan.heartbeat) plan.heartbeat->abort();
        return false;
    }

    std::optional<TakenRunner> runner;
    if (host.session->service_connected.load(std::memory_order_acquire)) {
        auto sent = service_link::request(host.daemon_socket, daemon_plan(plan), host.daemon_request_limit);
        if (!sent) return abandon(plan, "daemon delegate: " + sent.error().to_string());
        kLog.info("session delegated to host daemon");
    } else {
        InProcessParams params;
        params.relay_addr = plan.relay_addr;
        if (plan.fingerprint_text) {
            auto fp = transport::parse_fingerprint_hex(*plan.fingerprint_text);
            if (!fp) {
                kLog.warn("conductor tls_fingerprint didn't parse", "error", fp.error(), "fp", *plan.fingerprint_text);
                // The conductor meant the relay to be pinned: never go on unpinned.
                return abandon(plan, "relay certificate fingerprint: " + fp.error().to_string());
            }
            params.relay_fingerprint = *fp;
        }
        if (!host.in_process_runner) return abandon(plan, "in-process session host is not available");
        params.desired_code = plan.desired_code;
        params.password = plan.password;
        params.identity = plan.identity;
        params.allow_audio = plan.allow_audio;
        auto reports = std::make_shared<ReportGate>();
        runner = TakenRunner{
            spawn_in_process_session(shell, host.session, host.in_process_runner, std::move(params), reports),
            reports};
    }
    const bool in_process = runner.has_value();
    bool recorded = replace_runner(*host.session, *host.data, plan.generation, std::move(runner));
    recorded =
        replace_heartbeat(*host.session, *host.data, plan.generation, std::move(plan.heartbeat)) && recorded;
    if (recorded && in_process) kLog.info("in-process session started");
    return recorded;
}

}  // namespace

CommandResult start_session(platform::shell::Shell& shell, Host& host, const StartSessionArgs& args) {
    kLog.debug("DIAG start_session called from page", "args", debug_form(args));
    if (std::holds_alternative<StartSessionArgs::Ticket>(args.mode)) {
        if (auto s = ensure_enrolled(host); !s) return std::unexpected(s.error());
    }
    const bool screen = host.permissions->screen_recording();
    const bool input = host.permissions->accessibility();
    if (!screen) return std::unexpected("permission-needed:screen-recording");
    if (!input) return std::unexpected("permission-needed:accessibility");
    const std::string base_url = host.data->conductor_url(host.app);

    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        auto started = start_from_plan(shell, host, args, base_url);
        if (!started) return std::unexpected(started.error());
        if (*started) return "null";
        kLog.info("the device identity changed while a session started; starting it again", "attempt",
                  attempt);
    }
    return std::unexpected("the device identity changed while the session started");
}

CommandResult end_session(platform::shell::Shell& shell, Host& host) {
    kLog.debug("DIAG end_session called from page");
    bool daemon_told = false;
    if (host.session->service_connected.load(std::memory_order_acquire)) {
        auto sent = service_link::request(host.daemon_socket, host_ipc::UiBound{host_ipc::UiBound::StopSession{}},
                                          host.daemon_request_limit);
        if (!sent) kLog.debug("daemon StopSession failed; continuing", "error", sent.error());
        daemon_told = sent.has_value();
    }
    std::optional<TakenRunner> runner;
    {
        std::lock_guard lock(host.session->in_process_mu);
        runner = take_recorded(*host.session);
    }
    const bool ended_here = runner.has_value();
    if (runner) {
        retire(*host.session, std::move(*runner));
        kLog.info("in-process session aborted");
    }
    if (auto heartbeat = take(host.session->heartbeat_mu, host.session->heartbeat_task)) heartbeat->abort();
    if (auto credential = host.data->device_credential()) {
        auto client = conductor_client::Client::create(host.data->conductor_url(host.app),
                                                       {.timeout = host.app.conductor_timeout});
        if (!client) return std::unexpected(client.error().to_string());
        if (auto stopped = client->device_stop_sharing(*credential); !stopped)
            kLog.warn("stop-sharing POST failed; directory may stay green briefly", "error",
                      stopped.error().to_string());
    }
    // A daemon that took the stop ends its session or keeps it (one a
    // viewer has paired with runs on to its end) and says which through the
    // link, which the page follows: an idle of this application's own would
    // show "Idle" while the daemon serves. A session of this process that
    // was ended here is over, whatever the daemon does.
    if (!daemon_told || ended_here) emit(shell, host.session->latest, SessionEvent{});
    return "null";
}

namespace {

void end_sessions_of_previous_identity(platform::shell::Shell& shell, Host& host) {
    // The generation is read under each slot's lock, as a start records
    // under it: a hook that runs late, after a newer change and a start
    // under it, must find that start's runner current and leave it be.
    std::optional<TakenRunner> runner;
    {
        std::lock_guard lock(host.session->in_process_mu);
        if (host.session->in_process_generation != host.data->identity_generation())
            runner = take_recorded(*host.session);
    }
    std::optional<HeartbeatHandle> heartbeat;
    {
        std::lock_guard lock(host.session->heartbeat_mu);
        if (host.session->heartbeat_generation != host.data->identity_generation())
            heartbeat = std::exchange(host.session->heartbeat_task, std::nullopt);
    }
    if (heartbeat) {
        heartbeat->abort();
        kLog.info("device heartbeat of the previous identity stopped");
    }
    if (!runner) return;
    retire(*host.session, std::move(*runner));
    kLog.info("in-process session of the previous device identity ended");
    // With the daemon link up the page follows the daemon's session, which
    // is the daemon's to keep or end.
    if (!host.session->service_connected.load(std::memory_order_acquire)) {
        SessionEvent idle;
        idle.identity_changed = true;
        emit(shell, host.session->latest, idle);
    }
}

}  // namespace

void follow_device_identity(platform::shell::Shell& shell, Host& host) {
    host.data->on_identity_change([&shell, &host] { end_sessions_of_previous_identity(shell, host); });
}

void shut_down(Host& host) {
    // The recorded runner and those still ending from earlier aborts.
    std::vector<TaskHandle> runners;
    std::optional<HeartbeatHandle> heartbeat;
    if (host.session) {
        {
            std::lock_guard lock(host.session->in_process_mu);
            runners = std::exchange(host.session->ending_in_process, {});
            if (auto& runner = host.session->in_process_task) runners.push_back(std::move(*runner));
            host.session->in_process_task.reset();
        }
        heartbeat = take(host.session->heartbeat_mu, host.session->heartbeat_task);
    }
    // All are told first, so they wind down side by side.
    host.daemon_link.abort();
    for (auto& runner : runners) runner.abort();
    if (heartbeat) heartbeat->abort();
    host.daemon_link.join();
    for (auto& runner : runners) runner.join();
    if (heartbeat) heartbeat->join();
}

}  // namespace ov::host_lib
