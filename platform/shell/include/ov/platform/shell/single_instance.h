// One running copy of the application per user. A later launch hands what
// it was asked for to the copy that runs and ends, instead of starting a
// second window, menu-bar icon and session. On macOS the system does this
// itself (launching a running application reactivates it, and it hears a
// reopen event): a backend there says every launch is the one copy. Where
// the system does not, the backend keeps a per-user lock and a channel that
// only the same user reaches.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ov/base/error.h"

namespace ov::platform::shell {

// What a later launch asks of the copy that runs.
struct Activation {
    // A launch of the window shows it; one that starts in the menu bar only
    // (--tray) leaves it as it is.
    bool show_window = true;
    bool operator==(const Activation&) const = default;
};

// The copy that runs: its end of the channel, held for the life of the
// process; dropping it lets the next launch be the one copy.
class RunningInstance {
public:
    virtual ~RunningInstance() = default;
    // Calls `on_activation` for each later launch, on a thread of the
    // instance's own. Launches that came before it was given (the copy was
    // still starting) reach it then, as one activation that shows the window
    // when any of them asked to. Given once.
    virtual void serve(std::function<void(const Activation&)> on_activation) = 0;
};

struct InstanceOptions {
    // The application's identifier; names the lock's folder.
    std::string identifier;
    // The user's runtime folder as the environment names it (empty when
    // unset). Used when it is an absolute folder of this user that nobody
    // else may write to.
    std::string runtime_dir;
    // Otherwise the lock's folder is made here, as "<identifier>-<uid>".
    std::filesystem::path temp_dir = "/tmp";
    // How long a later launch waits for the copy that holds the lock to
    // answer: one that was launched a moment before may not listen yet.
    std::chrono::milliseconds answer_wait{10'000};
};

struct InstanceClaim {
    enum class Outcome {
        this_copy_runs,       // `running` is set
        handed_over,          // the copy that runs took the activation
        running_copy_silent,  // a copy holds the lock but did not answer in time
    };
    Outcome outcome = Outcome::this_copy_runs;
    std::unique_ptr<RunningInstance> running;
    // Where the lock and the channel are.
    std::filesystem::path folder;
};

// Makes this process the one copy, or hands `mine` to the copy that runs.
// Fails when the lock cannot be kept safely (a folder another user owns or
// may write to, a socket of another user, a path too long for a socket).
Result<InstanceClaim> claim_single_instance(const InstanceOptions& options, const Activation& mine);

}  // namespace ov::platform::shell
