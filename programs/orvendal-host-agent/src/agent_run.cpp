#include "ov/host_agent/agent_run.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

#include "ov/audio/system_audio_source.h"
#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/capture/monitors.h"
#include "ov/host_agent/command_dispatch.h"
#include "ov/host_agent/inbound_task.h"
#include "ov/host_agent/outbound_task.h"
#include "ov/host_agent/worker_threads.h"
#include "ov/host_session/cursor_loop.h"
#include "ov/host_session/input_loop.h"
#include "ov/input/synthetic_input.h"
#include "ov/platform/input/local_input_tap.h"
#include "ov/platform/screen/screen_services.h"
#include "ov/platform/system/system_actions.h"

namespace ov::host_agent {
namespace {

const log::Target kRunLog{"orvendal_host_agent"};
const log::Target kImp{"orvendal_host_agent::imp"};

enum class Ended { None, Inbound, Outbound, Signal };

// The first of the ways the run can end; each one stops the run's
// io_context and the input thread's queue. Shared with the writer thread,
// which may report after the run is over: by then it is disarmed.
class FirstEnd {
public:
    explicit FirstEnd(asio::io_context& io) : io_(&io) {}
    void report(Ended how, int signal = 0) {
        std::lock_guard lock(mu_);
        if (first_ == Ended::None) {
            first_ = how;
            signal_ = signal;
            if (input_) input_->discard();
        }
        if (io_ != nullptr) io_->stop();
    }
    // Input the viewer sent must not reach the display once the link has
    // ended, so what is queued then is dropped at once, by whichever thread
    // sees the end, and no command is taken after it.
    void discard_input_at_end(host_session::InputCmdSender input) {
        std::lock_guard lock(mu_);
        if (first_ != Ended::None) input.discard();
        input_ = std::move(input);
    }
    void disarm() {
        std::lock_guard lock(mu_);
        io_ = nullptr;
        input_.reset();
    }
    Ended first() {
        std::lock_guard lock(mu_);
        return first_;
    }
    int signal() {
        std::lock_guard lock(mu_);
        return signal_;
    }

private:
    std::mutex mu_;
    asio::io_context* io_;
    std::optional<host_session::InputCmdSender> input_;
    Ended first_ = Ended::None;
    int signal_ = 0;
};

// A fatal error (std::terminate) must not leave the user's keyboard and
// mouse blocked or the display in another mode either.
std::atomic<HostActions*> g_actions_on_terminate{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

// The release runs on a thread of its own with a bounded wait: the failing
// thread may hold the very lock the release needs.
void release_on_terminate() {
    if (HostActions* actions = g_actions_on_terminate.exchange(nullptr)) {
        try {
            auto done = std::make_shared<std::promise<void>>();
            auto released = done->get_future();
            std::thread([actions, done] {
                release_local_changes(*actions);
                done->set_value();
            }).detach();
            released.wait_for(std::chrono::seconds(3));
        } catch (...) {
        }
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

class TerminateGuard {
public:
    explicit TerminateGuard(HostActions& actions) {
        g_actions_on_terminate.store(&actions);
        g_previous_terminate = std::set_terminate(release_on_terminate);
    }
    ~TerminateGuard() {
        g_actions_on_terminate.store(nullptr);
        std::set_terminate(g_previous_terminate);
    }
};

template <class F>
Status start_thread(const char* name, F&& body) {
    try {
        spawn_thread(name, std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        return fail(Error(e.code().message()).context(std::string("spawn ") + name));
    }
    return {};
}

// "ov-input-apply". Its end is ready once the loop has let go of every key
// and button the viewer held, or at once when the thread could not start.
Result<std::future<void>> start_input_thread(host_session::InputCmdReceiver commands,
                                             host_session::InputSinkFactory make_input) {
    std::promise<void> ended;
    auto future = ended.get_future();
    OV_CHECK(start_thread("ov-input-apply", [commands = std::move(commands), make_input = std::move(make_input),
                                              ended = std::move(ended)]() mutable {
        host_session::input_apply_loop(std::move(commands), make_input);
        ended.set_value();
    }));
    return future;
}

// The writer gets its own descriptor of the socket and its own executor: it
// waits on the event queue, which must hold up nothing else, and shutting
// down its sending direction ends the daemon's reading side of the one socket.
Status start_writer(int fd, host_session::AgentEventReceiver events, std::shared_ptr<FirstEnd> end) {
    return start_thread("ov-agent-writer", [fd, events = std::move(events), end]() mutable {
        asio::io_context io;
        host_ipc::UnixSocket socket(io);
        std::error_code ec;
        socket.assign(asio::local::stream_protocol(), fd, ec);
        if (!ec) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> { co_await outbound_task(socket, std::move(events), {}); },
                asio::detached);
            io.run();
        } else {
            ::close(fd);
        }
        end->report(Ended::Outbound);
    });
}

}  // namespace

Result<RunOutcome> run(const AgentSettings& settings, ProcessRunner& runner) {
    return run(settings, runner, [display = settings.display] { return input::new_platform_input(display); });
}

Result<RunOutcome> run(const AgentSettings& settings, ProcessRunner& runner,
                       const host_session::InputSinkFactory& make_input) {
    // Permissions. The X11 backend asks none of its clients: a reachable
    // display answers yes to both, injection included.
    auto services = platform::screen::open_screen_services(settings.display);
    bool screen_recording = false;
    if (services) {
        screen_recording = services->permissions->preflight_screen_capture();
        if (!screen_recording) (void)services->permissions->request_screen_capture();
    }
    const bool accessibility = services.has_value();
    kRunLog.info("agent TCC status at startup", "screen_recording", screen_recording, "accessibility", accessibility);

    asio::io_context io;
    auto end = std::make_shared<FirstEnd>(io);
    asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
    signals.async_wait([end](const std::error_code& ec, int signal) {
        if (!ec) end->report(Ended::Signal, signal);
    });

    std::optional<Result<host_ipc::UnixSocket>> linked;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            linked.emplace(co_await link_to_daemon(settings));
            io.stop();
        },
        asio::detached);
    io.run();
    if (end->first() == Ended::Signal) return RunOutcome{end->signal()};
    if (!linked) return fail("agent link ended unexpectedly");
    if (!*linked) return std::unexpected(std::move(*linked).error());
    host_ipc::UnixSocket socket = std::move(**linked);
    kImp.info("connected to daemon; starting capture + input", "uid", static_cast<std::uint32_t>(::getuid()));

    auto cells = host_session::CaptureLoopHandles::agent_defaults();
    auto event_queue = host_session::make_agent_event_queue();
    host_session::AgentEventSender events = std::move(event_queue.first);
    auto input_queue = host_session::make_input_cmd_queue();
    host_session::InputCmdSender input = std::move(input_queue.first);
    end->discard_input_at_end(input);

    std::unique_ptr<capture::DisplayResolution> displays;
    if (services) displays = std::make_unique<capture::DisplayResolution>(services->displays, services->modes);
    auto system = platform::system::make_linux_system_actions(runner);
    PlatformHostActions actions(
        *system, [display = settings.display] { return platform::input::make_x11_local_input_tap(display); },
        std::move(displays), services ? std::string() : services.error().to_string());
    TerminateGuard terminate_guard(actions);
    // Whatever ends the run from here on, the machine is handed back as it
    // was, and only then does the agent exit: nothing more the viewer sent is
    // applied, the input thread lets go of every key and button the viewer
    // held (the next user of the display would find them pressed), local
    // input and the display mode are given back. A display that hangs keeps
    // the agent no longer than kInputReleaseLimit.
    struct Release {
        PlatformHostActions& actions;
        std::shared_ptr<std::atomic<bool>> stop;
        host_session::InputCmdSender input;
        std::future<void> input_ended;
        ~Release() {
            stop->store(true);
            input.discard();
            const auto deadline = std::chrono::steady_clock::now() + kInputReleaseLimit;
            release_local_changes(actions);
            if (input_ended.valid() && input_ended.wait_until(deadline) == std::future_status::timeout)
                kImp.warn("input thread still busy at the end of the link; held keys or buttons may stay down");
        }
    } release{actions, cells.stop, input, {}};

    if (services) {
        OV_CHECK(start_thread("ov-capture-encode", [cells, events, input, platform = host_session::platform_capture_loop(*services)] {
            capture_thread_body(cells, events, input, platform);
        }));
    } else {
        kImp.error("capture loop exited", "error", services.error());
    }
    OV_CHECK(start_thread("ov-cursor-probe", [events, stop = cells.stop, rect = cells.active_monitor_rect,
                                               probe = host_session::platform_cursor_probe(settings.display)] {
        host_session::cursor_probe_loop(events, stop, rect, probe);
    }));
    OV_TRY(release.input_ended, start_input_thread(std::move(input_queue.second), make_input));
    OV_CHECK(start_thread("ov-audio", [stop = cells.stop, events, server = settings.audio_server] {
        audio_thread_body(stop, events, [&server] {
            platform::audio::SystemAudioConfig config;
            config.server = server;
            config.client_name = "orvendal-host-agent";
            return audio::default_loopback_source(config);
        });
    }));
    std::function<bool()> locked = [] { return false; };
    if (services) locked = [probe = services->lock_state] { return probe->screen_locked(); };
    OV_CHECK(start_thread("ov-lock-probe", [stop = cells.stop, events, locked] {
        lock_probe_thread_body(stop, events, locked);
    }));

    if (services) {
        if (auto monitors = capture::enumerate_monitors(*services)) {
            for (auto& m : *monitors) m.is_selected = m.is_primary;
            (void)events.try_send(host_ipc::AgentEvent::MonitorsChanged{proto::MonitorList{std::move(*monitors)}});
        }
    }
    // From here the queue closes once the last worker has let go.
    { auto released = std::move(events); }

    const int write_fd = ::dup(socket.native_handle());
    if (write_fd < 0) return fail(Error::from_errno("dup agent socket", errno));
    OV_CHECK(start_writer(write_fd, std::move(event_queue.second), end));

    CommandDispatcher dispatch(cells, std::move(input), actions);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            (void)co_await inbound_task(socket, dispatch);
            end->report(Ended::Inbound);
        },
        asio::detached);
    io.restart();
    io.run();
    end->disarm();

    switch (end->first()) {
        case Ended::Outbound: kImp.info("outbound task ended"); break;
        case Ended::Inbound: kImp.info("inbound task ended"); break;
        case Ended::Signal: kImp.info("agent ending on signal", "signal", end->signal()); break;
        case Ended::None: break;
    }
    return RunOutcome{end->first() == Ended::Signal ? end->signal() : 0};
}

}  // namespace ov::host_agent
