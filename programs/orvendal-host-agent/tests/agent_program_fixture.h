// The suite of the real agent program: one private Xvfb and PulseAudio for
// the whole suite, a folder of its own for each test's agent and daemon.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "ov/host_ipc/socket_paths.h"
#include "ov/platform/screen/screen_services.h"
#include "ov/testing/fixtures.h"
#include "ov/testing/program_paths.h"
#include "ov/testing/x11_window_reader.h"
#include "x_test_client.h"

namespace ov::host_agent::test {

inline const std::string kAgentProgram = ov::testing::beside_this_program(OV_AGENT_BINARY);

class AgentProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new ov::testing::XvfbServer();
        pulse_ = new ov::testing::PulseServer();
        platform::screen::testing::XTestClient(xvfb_->display()).add_mode(1280, 720);
    }
    static void TearDownTestSuite() {
        delete pulse_;
        delete xvfb_;
        pulse_ = nullptr;
        xvfb_ = nullptr;
    }

    std::filesystem::path socket_path() const { return host_ipc::socket_path_agent(dir_.path() / "run"); }

    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        // The first entry of a name counts: `extra` overrides the defaults.
        std::vector<std::string> env = std::move(extra);
        for (std::string e : {"DISPLAY=" + xvfb_->display(), "OV_SYSTEM_DIR=" + dir_.path().string(),
                              "HOME=" + dir_.path().string(), std::string("OV_LOG=info"), std::string("NO_COLOR=1")})
            env.push_back(std::move(e));
        for (const auto& e : pulse_->environment()) env.push_back(e);
        return env;
    }

    std::unique_ptr<testing::AgentProcess> start_agent(std::vector<std::string> extra = {}) {
        return std::make_unique<testing::AgentProcess>(kAgentProgram, dir_.path(), environment(std::move(extra)));
    }

    static std::pair<std::uint32_t, std::uint32_t> screen_size() {
        auto services = platform::screen::open_screen_services(xvfb_->display());
        if (!services) return {0, 0};
        auto displays = services->displays->displays();
        if (!displays || displays->empty()) return {0, 0};
        return {displays->front().width, displays->front().height};
    }

    // Whether a key pressed on the server's own keyboard reaches a window.
    static bool local_keys_arrive() {
        using namespace std::chrono_literals;
        ov::testing::X11WindowReader reader(xvfb_->display());
        std::this_thread::sleep_for(100ms);
        reader.drain();
        reader.press_local_key(38);  // "a" in Xvfb's default map
        return reader.typed(1s) == "a";
    }

    inline static ov::testing::XvfbServer* xvfb_ = nullptr;
    inline static ov::testing::PulseServer* pulse_ = nullptr;
    ov::testing::TempDir dir_;
};

}  // namespace ov::host_agent::test
