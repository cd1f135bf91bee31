/*
 * Fills the table of callables through which a session reaches this machine's display, input,
 * clipboard and sound. The closures copy or take over what they need from the config, so the table
 * does not depend on its lifetime. Screen access is opened afresh in each call that needs it,
 * while the clipboard writer and the input block are kept and shared by the sessions that use the
 * same table.
 */
#include "ov/host_core/platform_services.h"

#include <cstdlib>
#include <mutex>

#include "ov/audio/system_audio_source.h"
#include "ov/capture/monitors.h"
#include "ov/host_session/capture_loop.h"
#include "ov/host_session/cursor_loop.h"
#include "ov/input/local_input_block.h"
#include "ov/input/synthetic_input.h"
#include "ov/platform/clipboard/clipboard_writer.h"
#include "ov/platform/input/local_input_tap.h"
#include "ov/platform/memory/freed_memory.h"
#include "ov/platform/screen/screen_services.h"

namespace ov::host_core {

std::shared_ptr<HostCoreServices> platform_services(PlatformConfig config) {
    // Every session builds its encoder and pictures on threads of its own
    // and drops them at its end; the process hosts session after session.
    platform::memory::give_back_large_blocks();
    auto s = std::make_shared<HostCoreServices>();
    const std::string display = config.display;
    s->blocking = config.blocking;
    s->control.system = std::move(config.system);
    s->control.write_clipboard = std::move(config.write_clipboard);
    // A writer given by the caller wins; the X11 one is only the default.
    if (!s->control.write_clipboard) {
        // Opened on the first paste and kept, since the writer must go on
        // serving the selections after the write.
        struct Lazy {
            std::mutex mu;
            std::unique_ptr<platform::clipboard::ClipboardWriter> writer;
        };
        // Neither a mutex nor a unique_ptr can be copied; behind a shared_ptr, copies of the
        // closure share one lock and one writer.
        auto lazy = std::make_shared<Lazy>();
        s->control.write_clipboard = [lazy, display](const std::string& text) -> Status {
            std::lock_guard lock(lazy->mu);
            if (!lazy->writer) {
                auto writer = platform::clipboard::make_x11_clipboard_writer(display);
                // The kept writer stays null here, so the next paste tries to open it again.
                if (!writer) return fail(std::move(writer).error().context("open the clipboard"));
                lazy->writer = std::move(*writer);
            }
            return lazy->writer->write_text(text);
        };
    }
    // One block for the application's whole life: a session's restore and
    // the next session's block meet in the same place.
    auto block = std::make_shared<input::control::LocalInputBlock>(
        [display] { return platform::input::make_x11_local_input_tap(display); });
    // The closure shares ownership, so the block lives at least as long as the closure does.
    s->control.set_input_disabled = [block](bool disabled) { return block->set_disabled(disabled); };
    s->enumerate_monitors = [display]() -> Result<std::vector<proto::MonitorInfo>> {
        auto services = platform::screen::open_screen_services(display);
        if (!services) return std::unexpected(services.error());
        return capture::enumerate_monitors(*services);
    };
    // The screen services are a local that must outlive the loop, which works on a platform object
    // made from them; the loop runs inside this call, so they are let go only after it has
    // returned.
    s->capture_loop = [display](host_session::CaptureLoopHandles cells, host_session::AgentEventSender events,
                                host_session::InputCmdSender input) -> Status {
        auto services = platform::screen::open_screen_services(display);
        if (!services) return fail(std::move(services).error().context("open the screen"));
        auto platform = host_session::platform_capture_loop(*services);
        return host_session::capture_encode_loop(std::move(cells), std::move(events), std::move(input), platform);
    };
    s->cursor_loop = [display](host_session::AgentEventSender events, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<host_session::GuardedCell<std::optional<host_session::MonitorRect>>>
                                   rect) {
        host_session::cursor_probe_loop(std::move(events), std::move(stop), std::move(rect),
                                        host_session::platform_cursor_probe(display));
    };
    s->input_sink = [display] { return input::new_platform_input(display); };
    s->audio_source = [server = config.audio_server] {
        platform::audio::SystemAudioConfig audio;
        audio.server = server;
        return audio::default_loopback_source(audio);
    };
    // Tells an unset variable (nullopt) from one set to nothing (an empty string). The copy is
    // needed because the pointer from getenv may stop being valid when the environment changes.
    s->getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    return s;
}

}  // namespace ov::host_core
