// What each daemon command does in the agent: settings cells for the
// capture loop, input commands for the input thread, machine actions. Ten of
// the 22 kinds have an effect; the others are logged at debug level.
#pragma once

#include <asio/awaitable.hpp>

#include "ov/host_agent/host_actions.h"
#include "ov/host_ipc/agent_bound.h"
#include "ov/host_session/capture_loop_handles.h"
#include "ov/host_session/input_cmd.h"

namespace ov::host_agent {

inline constexpr const char* kWallpaperUnsupported = "set-wallpaper-removed not supported on this platform";

class CommandDispatcher {
public:
    // Uses every cell of `cells` but the active monitor rectangle.
    CommandDispatcher(host_session::CaptureLoopHandles cells, host_session::InputCmdSender input, HostActions& actions)
        : cells_(std::move(cells)), input_(std::move(input)), actions_(actions) {}

    // Applies one command completely; failed actions are logged, never
    // returned: the next command comes all the same. A command for the
    // input thread waits while its queue is full, which is what holds the
    // daemon's writer back (see inbound_task).
    asio::awaitable<void> apply(const host_ipc::AgentBound& command);

    // The end of the daemon link: raises the stop flag and puts back the
    // display mode (the result is not looked at).
    void end_of_link();

private:
    void apply_now(const host_ipc::AgentBound& command);
    void set_display_resolution(std::uint32_t width, std::uint32_t height);

    host_session::CaptureLoopHandles cells_;
    host_session::InputCmdSender input_;
    HostActions& actions_;
};

}  // namespace ov::host_agent
