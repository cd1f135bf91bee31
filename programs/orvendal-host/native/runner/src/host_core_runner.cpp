#include "ov/host_lib/host_core_runner.h"

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <mutex>
#include <cstdio>
#include <stop_token>
#include <thread>
#include <vector>

#include "ov/async/task.h"
#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/host_core/host_control.h"
#include "ov/transport/quic_connection.h"
#include "ov/transport/transport_settings.h"
#include "session_line.h"

namespace ov::host_lib {

namespace {

using asio::ip::udp;

const ov::log::Target kLog{"orvendal_host_lib"};

host_core::HostAuth auth_for(const InProcessParams& params, const std::optional<proto::SessionCode>& code) {
    if (!params.identity) return host_core::host_auth::CodeOnly{params.password, code};
    const ConfiguredIdentity& id = *params.identity;
    return host_core::host_auth::Configured{params.password, id.machine_fingerprint, id.code_mode_access,
                                            id.device_id.to_string(), code};
}

// The code the relay registered the latest session under, as its report
// said it: a session that fails after registering returns no code.
class GivenCode {
public:
    void set(const std::optional<proto::SessionCode>& code) {
        std::lock_guard lock(mu_);
        if (code) code_ = code;
    }
    std::optional<proto::SessionCode> get() const {
        std::lock_guard lock(mu_);
        return code_;
    }

private:
    mutable std::mutex mu_;
    std::optional<proto::SessionCode> code_;
};

// Only the reports the page shows go on; statistics stay here.
host_core::StatusCallback forward_to(RunnerStatus status, std::shared_ptr<GivenCode> given) {
    return [status = std::move(status), given = std::move(given)](const host_core::HostStatus& s) {
        if (std::holds_alternative<host_core::host_status::Connecting>(s)) {
            status({RunnerReport::Kind::Connecting, std::nullopt, std::nullopt});
        } else if (const auto* r = std::get_if<host_core::host_status::Registered>(&s)) {
            given->set(r->code);
            status({RunnerReport::Kind::Registered, r->code, std::nullopt});
        } else if (const auto* v = std::get_if<host_core::host_status::ViewerConnected>(&s)) {
            status({RunnerReport::Kind::ViewerConnected, v->code, std::nullopt});
        }
    };
}

asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A session that sees the abort may still come back, with an error or even
// as an orderly end; once the runner is aborted it says and starts nothing
// more. Asked of the runner's own stop request, not of the task's
// cancellation state: that one a session resets to run its teardown, and a
// nested co_await would throw on it rather than answer.
bool aborted(const std::stop_token& stop) { return stop.stop_requested(); }

asio::awaitable<void> runner_loop(InProcessParams params, RunnerStatus status, HostCoreRunnerOptions options,
                                  std::shared_ptr<detail::SessionLine> line, std::uint64_t place,
                                  std::stop_token stop) {
    auto delay = options.first_delay;
    auto desired = params.desired_code;
    auto given = std::make_shared<GivenCode>();
    auto next_delay = [&] { delay = std::min(delay * 2, options.max_delay); };
    for (;;) {
        auto address = co_await resolve_relay(params.relay_addr);
        const bool stopped_in_lookup = aborted(stop);
        if (stopped_in_lookup) co_return;
        if (!address) {
            kLog.warn("in-process: relay DNS lookup failed; retrying", "error",
                      host_core::outermost(address.error()));
            status({RunnerReport::Kind::Reconnecting, std::nullopt, std::nullopt});
            co_await wait(delay);
            next_delay();
            continue;
        }
        host_core::SessionParams session{*address, params.relay_fingerprint, auth_for(params, desired),
                                         params.allow_audio, forward_to(status, given)};
        std::optional<SessionOutcome> outcome;
        {
            auto turn = co_await line->take_turn(place, options.earlier_session_limit, stop);
            if (aborted(stop)) co_return;
            outcome = co_await options.session(std::move(session));
        }
        auto& ended = *outcome;
        const bool stopped_in_session = aborted(stop);
        if (stopped_in_session) co_return;
        if (!ended) {
            // The whole chain: the outermost text names only the step that
            // failed ("await connect"), its cause says why.
            kLog.warn("in-process session failed; retrying", "error", ended.error().to_string(),
                      "retry_in_ms", delay.count());
            // The wait that follows is the only pacing of these attempts: the
            // page starts no session of its own on this event.
            status({RunnerReport::Kind::Error, std::nullopt, failure_message(ended.error())});
            // The next attempt asks for the code the page shows: one that
            // changed with every attempt would outrun a user reading it out.
            if (auto code = given->get()) desired = code;
            co_await wait(delay);
            next_delay();
            continue;
        }
        if (*ended) {
            kLog.info("in-process session ended; reconnecting with same code", "code", (*ended)->display());
            desired = **ended;
        }
        delay = options.first_delay;
        status({RunnerReport::Kind::Reconnecting, std::nullopt, std::nullopt});
    }
}

}  // namespace

std::string failure_message(const Error& error) {
    using transport::ConnectionError;
    const std::string& kind = error.kind();
    if (kind == ConnectionError::kind_name(ConnectionError::Kind::certificate_refused))
        return "relay-certificate-mismatch";
    if (kind == ConnectionError::kind_name(ConnectionError::Kind::handshake_timed_out)) {
        // The sessions' endpoints dial with the default settings.
        const auto limit = transport::TransportSettings{}.handshake_timeout;
        return "relay-no-answer:" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    if (kind == host_core::kRelayRefusedKind || kind == ConnectionError::kind_name(ConnectionError::Kind::refused))
        return "relay-refused:" + error.cause();
    if (kind == host_core::kRelayClosedKind) return "relay-closed";
    return error.to_string();
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

asio::awaitable<Result<udp::endpoint>> resolve_relay(std::string relay_addr) {
    auto lookup_failed = [&](std::string cause) {
        return fail(Error(std::move(cause)).context("DNS lookup for " + host_lib::quoted(relay_addr)));
    };
    const auto colon = relay_addr.rfind(':');
    if (colon == std::string::npos) co_return lookup_failed("invalid socket address");
    std::string host = relay_addr.substr(0, colon);
    const std::string port_text = relay_addr.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
        co_return lookup_failed("invalid port value");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code parse_error;
    auto ip = asio::ip::make_address(host, parse_error);
    if (!parse_error) co_return udp::endpoint(ip, static_cast<unsigned short>(port));

    udp::resolver resolver(co_await asio::this_coro::executor);
    std::error_code lookup_error;
    auto found = co_await resolver.async_resolve(host, port_text, asio::redirect_error(asio::use_awaitable, lookup_error));
    if (lookup_error) co_return lookup_failed(lookup_error.message());
    std::vector<udp::endpoint> addresses;
    for (const auto& entry : found) addresses.push_back(entry.endpoint());
    std::stable_partition(addresses.begin(), addresses.end(), [](const udp::endpoint& e) { return e.address().is_v4(); });
    if (addresses.empty()) co_return fail("no addresses resolved for " + host_lib::quoted(relay_addr));
    co_return addresses.front();
}

SessionFn host_core_session(std::shared_ptr<host_core::HostCoreServices> services) {
    return [services = std::move(services)](host_core::SessionParams params) {
        return host_core::run_session(std::move(params), services);
    };
}

InProcessRunner make_host_core_runner(HostCoreRunnerOptions options) {
    auto line = std::make_shared<detail::SessionLine>();
    return [options = std::move(options), line](InProcessParams params, RunnerStatus status) {
        // In the line at once, before the start that makes it aborts the runner it replaces.
        const auto place = line->join();
        // A session wants an executor of its own; the runner's thread is it.
        return TaskHandle::start([options, line, place, params = std::move(params),
                                  status = std::move(status)](std::stop_token stop) mutable {
            ov::set_this_thread_name("ov-in-process");
            {
                asio::io_context io;
                auto task = async::spawn(io.get_executor(),
                                         runner_loop(std::move(params), std::move(status), options, line, place, stop));
                std::stop_callback on_stop(stop, [&task] { task.abort(); });
                io.run();
            }
            line->leave(place);
        });
    };
}

}  // namespace ov::host_lib
