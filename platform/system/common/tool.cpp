/*
 * Turns argv lists into child processes and their results into values or error texts for the
 * platform backends. One path only starts the child and passes its handle on; the others use the
 * runner's run or run_output and then judge the exit. The joined argv serves as the command text
 * in handles and messages.
 */
#include "tool.h"

#include "ov/platform/system/system_actions.h"

namespace ov::platform::system {

const char* panel_name(proto::SystemPanel panel) {
    using P = proto::SystemPanel;
    switch (panel) {
        case P::DisplaySettings: return "DisplaySettings";
        case P::TaskbarSettings: return "TaskbarSettings";
        case P::NetworkAdapters: return "NetworkAdapters";
        case P::NetworkAdvanced: return "NetworkAdvanced";
        case P::WifiSettings: return "WifiSettings";
        case P::SystemProperties: return "SystemProperties";
        case P::DeviceManager: return "DeviceManager";
        case P::AboutSystem: return "AboutSystem";
        case P::ComputerManagement: return "ComputerManagement";
        case P::Services: return "Services";
        case P::EventViewer: return "EventViewer";
        case P::TaskManager: return "TaskManager";
        case P::DiskManagement: return "DiskManagement";
        case P::ProgramsAndFeatures: return "ProgramsAndFeatures";
        case P::WindowsUpdate: return "WindowsUpdate";
        case P::WorkOrSchool: return "WorkOrSchool";
        case P::GroupPolicy: return "GroupPolicy";
        case P::Unknown: return "Unknown";
    }
    // Reached by a value outside the listed cases, such as a number cast to the enum, so callers
    // still get a printable string.
    return "Unknown";
}

namespace detail {

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) {
        // Arguments are not quoted, so one that holds a blank looks like two; the text is for
        // reading, not for running again.
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

Result<StartedTool> start_root_tool(ProcessRunner& runner, const std::vector<std::string>& argv) {
    auto started = runner.start(argv);
    if (!started) return std::unexpected(started.error());
    // Ownership of the child moves to the caller here, and with it the duty to reap.
    return StartedTool{joined(argv), std::move(*started)};
}

Status run_tool(ProcessRunner& runner, const std::vector<std::string>& argv, const std::string& spawn_prefix,
                const std::string& exit_prefix) {
    auto exit = runner.run(argv);
    if (!exit) return fail(spawn_prefix + exit.error().to_string());
    // The tool ran but reported failure, hence a different prefix from the spawn error above.
    if (!exit->success()) return fail(exit_prefix + exit->to_string());
    return {};
}

Result<std::string> read_name(ProcessRunner& runner, const std::vector<std::string>& argv) {
    auto output = runner.run_output(argv);
    if (!output) return fail(joined(argv) + ": " + output.error().to_string());
    if (!output->exit.success()) return fail(joined(argv) + " exited " + output->exit.to_string());
    std::string name = output->out;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!name.empty() && blank(name.back())) name.pop_back();
    std::size_t i = 0;
    while (i < name.size() && blank(name[i])) ++i;
    name.erase(0, i);
    // Checked after trimming, so output of just "\n" counts as no name, while " host\n" yields
    // "host".
    if (name.empty()) return fail(joined(argv) + " printed no name");
    return name;
}

}  // namespace detail
}  // namespace ov::platform::system
