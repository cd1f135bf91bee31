// A machine, an event channel and a temporary application folder for tests.
#pragma once

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "ov/conductor_client/testing/fake_conductor.h"
#include "ov/host_lib/app_handle.h"
#include "ov/host_lib/state.h"
#include "ov/testing/fixtures.h"

namespace ov::host_lib::testing {

// Answers from its public fields, so a test changes the machine by assigning to them. With nothing
// set it reports no environment variable, computer name or database folder, whatever the real
// machine has.
class FakeMachine final : public platform::machine::MachineInfo {
public:
    Result<std::string> uuid = std::string("4C4C4544-0042-3510-8052-B4C04F4E3732");
    std::map<std::string, std::string> vars;
    std::optional<std::filesystem::path> db_home;

    Result<std::string> hardware_uuid() const override { return uuid; }
    std::string_view hardware_uuid_source() const override { return "test-uuid reader"; }
    std::optional<std::string> computer_name() const override { return std::nullopt; }
    std::optional<std::string> env(std::string_view name) const override {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::filesystem::path> user_database_home() const override { return db_home; }
};

// Keeps the emitted events in order. The mutex lets one thread emit while another calls events,
// which returns a copy that later events don't change.
class RecordingEvents final : public EventSink {
public:
    // While set, emit returns this text as its error and records nothing.
    std::optional<std::string> fail_with;

    Status emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mu_);
        if (fail_with) return ov::fail(*fail_with);
        events_.emplace_back(std::string(event), std::string(payload));
        return {};
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// One application: its folders under a temporary folder, a fake conductor
// as its endpoint.
struct TestApp {
    // app points at machine and events without owning them. Members are destroyed in reverse
    // order, so these must stay declared before app and data.
    ov::testing::TempDir dir;
    FakeMachine machine;
    RecordingEvents events;
    conductor_client::testing::FakeConductor conductor;
    AppHandle app;
    AppData data;

    TestApp() {
        // Only the path is set, the folder isn't made: a test starts like a first launch until a
        // save or write_text creates it.
        app.config_dir = dir.path() / "config";
        app.system_support_dir = dir.path() / "system";
        app.machine = &machine;
        app.events = &events;
        app.default_conductor_url = conductor.url();
        app.conductor_timeout = std::chrono::milliseconds(2000);
        app.device_call_timeout = std::chrono::milliseconds(2000);
    }
    // Needs config_dir to be set, so it can't be called after a test resets it.
    std::filesystem::path state_file() const { return *app.config_dir / "state.json"; }
};

// A missing file reads as "", just like an empty one.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is a temporary, closed at the end of its statement, so
// the text can be read back on return.
inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline constexpr const char* kUserId = "0b6e8a52-5e7d-4b39-9d1f-3f0c9a1e2d44";
inline constexpr const char* kOrgId = "7d3f1c2a-0000-4000-8000-000000000001";
inline constexpr const char* kDeviceId = "1e2d3c4b-5a69-4788-9aab-bccddeeff001";
inline constexpr const char* kDeploymentId = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

}  // namespace ov::host_lib::testing
