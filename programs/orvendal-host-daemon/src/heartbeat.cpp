/*
 * Reports the device to the conductor once per period and recovers from a rejected credential. The
 * loop in run hands each beat to the blocking pool, since beat_once loads the state and waits for
 * the HTTP answer. On a 401, beat_once has reprovision drop the credential and try the install
 * file again; a failed beat is only logged, and the loop goes on.
 */
#include "ov/host_daemon/heartbeat.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ov/base/log.h"
#include "ov/conductor_client/client.h"
#include "ov/host_daemon/provision.h"
#include "text_forms.h"

namespace ov::host_daemon::heartbeat {

namespace {

const ov::log::Target kLog{"orvendal_host_daemon::heartbeat"};

void reprovision(DaemonEnv& env, const std::string& rejected, Status& beat) {
    kLog.warn("heartbeat 401 — credential rejected; attempting re-provision");
    // Tells two failures of the update apart: if the callback never ran, the beat ends with that
    // error; if it ran, re-provisioning is still tried.
    bool loaded = false;
    auto cleared = env.state.update([&](DaemonState& s) {
        loaded = true;
        // Another task may have stored a newer credential since this beat
        // read the file; only the rejected one is removed.
        if (s.device_credential != rejected) return false;
        s.device_credential.reset();
        return true;
    });
    if (!cleared && !loaded) {
        beat = fail(std::move(cleared).error());
        return;
    }
    auto provisioned = provision::maybe_bootstrap(env);
    if (!provisioned)
        kLog.warn("re-provision failed", "error", provisioned.error());
    else if (*provisioned)
        kLog.info("re-provisioned after 401");
    else
        kLog.warn("no install.json to re-provision from; staying idle");
}

}  // namespace

Status beat_once(DaemonEnv& env) {
    OV_TRY(auto state, env.state.load());
    // Without a credential there is nothing to send, and that counts as success.
    if (!state.device_credential) return {};
    const std::string credential = *state.device_credential;

    auto client = conductor_client::Client::create(env.conductor_url(state), {.timeout = env.periods.conductor_request});
    if (!client) return fail(client.error().to_error());
    conductor_client::DeviceHeartbeatReq request;
    request.host_version = std::string(kHostVersion);
    request.applied_policy_hash = state.applied_policy_hash;
    auto answer = client->device_heartbeat(credential, request);
    if (answer) return {};
    if (answer.error().kind() == conductor_client::ClientError::Kind::http && answer.error().status() == 401) {
        Status beat;
        reprovision(env, credential, beat);
        return beat;
    }
    return fail(answer.error().to_error());
}

asio::awaitable<void> run(DaemonEnv& env) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Due now, so the first beat goes out without waiting a period.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(due);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;  // aborted
        const auto taken = std::chrono::steady_clock::now();
        auto beat = co_await env.blocking.run([&env] { return beat_once(env); });
        if (!beat) kLog.debug("heartbeat tick failed", "error", beat.error());
        // Counted from when the beat was started, not from its end, and missed beats are not made
        // up. With a period of 30 s, a beat started at 100 that takes 45 s makes the next one due
        // at 130; that one starts at 145, and the one after is due at 175.
        due = std::max(due, taken) + env.periods.heartbeat;
    }
}

}  // namespace ov::host_daemon::heartbeat
