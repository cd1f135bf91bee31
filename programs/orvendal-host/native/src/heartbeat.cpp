/*
 * Sends device heartbeats from a thread of its own until its stop token ends the wait. The
 * credential source is asked before each beat, so a changed credential is used from the next beat
 * on, and an empty answer skips the beat but keeps the schedule. The fixed-string overload wraps
 * its value in such a source and shares the same path. The clock is held by reference and must
 * outlive the thread.
 */
#include "ov/host_lib/heartbeat.h"

#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/conductor_client/client.h"
#include "log_target.h"

namespace ov::host_lib {

namespace {

void run(std::stop_token stop, std::string base_url, const CredentialSource& credential, Clock& clock,
         HeartbeatOptions options) {
    auto client = conductor_client::Client::create(std::move(base_url), {.timeout = options.request_timeout});
    // Without a client the thread ends here, and creation is not retried.
    if (!client) {
        kLog.warn("heartbeat: conductor client init failed", "error", client.error().to_string());
        return;
    }
    conductor_client::DeviceHeartbeatReq request;
    request.host_version = std::string(kHostVersion);
    // Beats are a period apart from start to start; one that could not be
    // sent on time goes out at once and the schedule does not catch up.
    auto next = clock.now();
    while (clock.sleep_until(next, stop)) {
        if (auto current = credential()) {
            auto beat = client->device_heartbeat(*current, request, stop);
            // A stop during the request may cut it short, so its result is dropped without a
            // warning.
            if (stop.stop_requested()) return;
            if (!beat) kLog.warn("device heartbeat failed", "error", beat.error().to_string());
        }
        // With a period of 10 s, a beat due at 100 that ends at 125 moves next to 110, then up to
        // 125; the one after is due at 135.
        next += options.period;
        if (auto now = clock.now(); next < now) next = now;
    }
}

}  // namespace

HeartbeatHandle spawn_device_heartbeat(std::string base_url, CredentialSource credential, Clock& clock,
                                       HeartbeatOptions options) {
    return HeartbeatHandle(std::jthread([base_url = std::move(base_url), credential = std::move(credential), &clock,
                                         options](std::stop_token stop) mutable {
        ov::set_this_thread_name("ov-heartbeat");
        run(stop, std::move(base_url), credential, clock, options);
    }));
}

HeartbeatHandle spawn_device_heartbeat(std::string base_url, std::string credential, Clock& clock,
                                       HeartbeatOptions options) {
    CredentialSource fixed = [credential = std::move(credential)]() -> std::optional<std::string> {
        return credential;
    };
    return spawn_device_heartbeat(std::move(base_url), std::move(fixed), clock, options);
}

}  // namespace ov::host_lib
