// What the viewer leaves when the agent's link ends: a key and a button
// pressed and never released, and input still queued behind a busy injector.
// The end of the link drops what is queued and lets go of what is held
// before the agent's run returns, and a display that hangs holds the run up
// only so long. (Through the program, on every way out: agent_program_test.)
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string_view>

#include "agent_program_fixture.h"
#include "fake_daemon.h"
#include "ov/base/log.h"
#include "ov/base/process_runner.h"
#include "ov/host_agent/agent_run.h"
#include "ov/host_session/input_cmd.h"
#include "ov/input/synthetic_input.h"

namespace ov::host_agent {
namespace {

using namespace std::chrono_literals;
using AB = host_ipc::AgentBound;
using proto::InputEvent;
using test::AgentProgram;
using testing::FakeDaemon;
namespace pin = platform::input;

// The viewer's last moments: a key and the left button pressed, a move the
// injector is busy with (kHeldMove), then a backlog of pairs of a move and a
// wheel turn of less than a line (which posts only a move), none of which
// may reach the display once the link has ended.
constexpr InputEvent::MouseMove kHeldMove{0.125f, 0.125f};

void press_and_leave(FakeDaemon& daemon) {
    daemon.send(AB::InjectInput{InputEvent::Key{proto::Key::KeyA, true, {}, false}});
    daemon.send(AB::InjectInput{InputEvent::MouseButton{proto::MouseButton::Left, true, 0.5f, 0.5f}});
    daemon.send(AB::InjectInput{kHeldMove});
}

void send_backlog(FakeDaemon& daemon, std::size_t pairs, std::size_t first = 0) {
    for (std::size_t i = first; i < first + pairs; ++i) {
        const float x = 0.2f + 0.001f * static_cast<float>(i);
        daemon.send(AB::InjectInput{InputEvent::MouseMove{x, 0.3f}});
        daemon.send(AB::InjectInput{InputEvent::MouseScroll{0, 0.2f, x, 0.3f}});
    }
}

std::string describe(const pin::SyntheticEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, pin::MouseEvent>)
                return "mouse " + std::to_string(static_cast<int>(e.type)) + " at " +
                       std::to_string(int(e.x)) + "," + std::to_string(int(e.y));
            else if constexpr (std::is_same_v<T, pin::KeyEvent>)
                return "key " + std::to_string(e.key_code) + (e.down ? " down" : " up");
            else
                return "wheel " + std::to_string(e.wheel1);
        },
        event);
}

// On a 1000 x 1000 display: key A (code 0) and the left button go down,
// the held move drags, and at the end both go up where the pointer was.
const std::vector<std::string> kPressedThenLetGo = {
    "key 0 down", "mouse 1 at 500,500", "mouse 6 at 125,125", "key 0 up", "mouse 2 at 125,125",
};

// The display behind the injector: records what is posted and holds the
// post of kHeldMove until the test lets it go.
class HoldingPoster final : public pin::EventPoster {
public:
    struct Record {
        std::mutex mu;
        std::condition_variable changed;
        std::vector<std::string> posted;
        bool holding = false;
    };

    HoldingPoster(std::shared_ptr<Record> record, std::shared_future<void> go_on)
        : r_(std::move(record)), go_on_(std::move(go_on)) {}

    pin::DisplayBounds main_display_bounds() override { return {0, 0, 1000, 1000}; }
    std::unique_ptr<pin::KeyboardLayout> current_keyboard_layout() override { return nullptr; }
    Status post(const pin::SyntheticEvent& event) override {
        const auto* mouse = std::get_if<pin::MouseEvent>(&event);
        const bool hold = mouse && mouse->type == pin::MouseEventType::left_mouse_dragged &&
                          mouse->x == 1000 * kHeldMove.x && mouse->y == 1000 * kHeldMove.y;
        {
            std::lock_guard lock(r_->mu);
            r_->posted.push_back(describe(event));
            r_->holding = hold;
        }
        r_->changed.notify_all();
        if (hold) go_on_.wait();
        return {};
    }

    static bool wait(Record& r, std::chrono::milliseconds limit,
                     const std::function<bool(const Record&)>& done) {
        std::unique_lock lock(r.mu);
        return r.changed.wait_for(lock, limit, [&] { return done(r); });
    }
    static std::vector<std::string> posted(Record& r) {
        std::lock_guard lock(r.mu);
        return r.posted;
    }

private:
    std::shared_ptr<Record> r_;
    std::shared_future<void> go_on_;
};

// Whether a thread of this process still carries one of the system's "ov-"
// names: the agent's worker threads are never joined.
bool agent_threads_running() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("ov-", 0) == 0) return true;
    }
    return false;
}

// The agent's run in this process against its own fake daemon, on the
// suite's display and sound server, with the injector posting to a
// HoldingPoster. What had been posted when the run returned is kept.
struct AgentRunInProcess {
    FakeDaemon daemon;
    std::shared_ptr<HoldingPoster::Record> record = std::make_shared<HoldingPoster::Record>();
    std::promise<void> go_on;
    RecordingProcessRunner runner;
    std::vector<std::string> posted_at_return;
    std::chrono::steady_clock::time_point returned;
    std::future<Result<RunOutcome>> outcome;

    AgentRunInProcess(const std::filesystem::path& socket_path, const std::string& display,
                      const std::string& audio_server)
        : daemon(socket_path) {
        AgentSettings settings;
        settings.socket_path = socket_path;
        settings.display = display;
        settings.audio_server = audio_server;
        host_session::InputSinkFactory make_input = [record = record, go = go_on.get_future().share()] {
            return Result<std::unique_ptr<input::InputSink>>(
                input::SyntheticInput::create(std::make_unique<HoldingPoster>(record, go)));
        };
        outcome = std::async(std::launch::async, [this, settings, make_input] {
            auto r = run(settings, runner, make_input);
            returned = std::chrono::steady_clock::now();
            posted_at_return = HoldingPoster::posted(*record);
            return r;
        });
    }
    ~AgentRunInProcess() {
        // A test that failed half-way must not leave the run waiting.
        daemon.close();
        let_go();
        if (outcome.valid()) outcome.wait();
        // Its workers see the stop flag within a probe period; the process
        // must not exit, nor the suite take its display away, under them.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (agent_threads_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    void let_go() {
        if (!released_) go_on.set_value();
        released_ = true;
    }
    bool holding(std::chrono::milliseconds limit) {
        return HoldingPoster::wait(*record, limit, [](const auto& r) { return r.holding; });
    }
    // `queued` pairs of the backlog that the agent has read and queued for
    // the injector by the time this returns, then `more` that it may still
    // be reading. The agent applies commands in order, and a display sleep
    // goes to the process runner at once: its call marks the reader's place.
    bool send_queued_backlog(std::size_t queued, std::size_t more) {
        send_backlog(daemon, queued);
        daemon.send(AB::LockWorkstation{});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (runner.calls().empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        send_backlog(daemon, more, queued);
        daemon.flush();
        return true;
    }

private:
    bool released_ = false;
};

// Polled: the log has no waiting of its own.
bool wait_logged(const log::Capture& logs, std::initializer_list<std::string_view> messages,
                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto m : messages)
            if (logs.count(m) > 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The injector is busy with a move when the daemon closes the link: once the
// run has seen the end it may finish that move, but nothing queued behind it
// reaches the display, and the key and the button are up before the run
// returns. With a backlog the queue holds, the reader may see the link
// close first; with one beyond the queue's bound, the reader waits on the
// full queue and a failing write ends the run.
TEST_F(AgentProgram, TheRunDropsQueuedInputAndLetsGoOfHeldInputBeforeItReturns) {
    constexpr std::size_t kQueuePairs = host_session::kInputCmdQueueCapacity / 2;
    const struct {
        const char* name;
        std::size_t queued, more;  // pairs
    } cases[] = {
        {"a backlog the queue holds", 10, 0},
        {"a backlog beyond the queue's bound", kQueuePairs - 2, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(socket_path());
        log::Capture logs;
        AgentRunInProcess agent(socket_path(), xvfb_->display(), pulse_->server());
        FakeDaemon& daemon = agent.daemon;
        ASSERT_TRUE(daemon.wait_hello(10s));
        press_and_leave(daemon);
        ASSERT_TRUE(agent.holding(10s));
        ASSERT_TRUE(agent.send_queued_backlog(c.queued, c.more));
        daemon.close();
        ASSERT_TRUE(wait_logged(logs, {"inbound task ended", "outbound task ended"}, 15s));
        agent.let_go();
        ASSERT_EQ(agent.outcome.wait_for(10s), std::future_status::ready);
        auto outcome = agent.outcome.get();
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        EXPECT_EQ(outcome->signal, 0);
        EXPECT_EQ(agent.posted_at_return, kPressedThenLetGo);
    }
}

// A display that never finishes the move in hand: the run gives up on the
// release after about kInputReleaseLimit; when the display comes back,
// nothing that was queued follows, only the release.
TEST_F(AgentProgram, AnInjectorThatHangsHoldsTheRunBackNoLongerThanTheReleaseLimit) {
    AgentRunInProcess agent(socket_path(), xvfb_->display(), pulse_->server());
    FakeDaemon& daemon = agent.daemon;
    ASSERT_TRUE(daemon.wait_hello(10s));
    press_and_leave(daemon);
    ASSERT_TRUE(agent.holding(10s));
    ASSERT_TRUE(agent.send_queued_backlog(10, 0));
    const auto closed = std::chrono::steady_clock::now();
    daemon.close();
    ASSERT_EQ(agent.outcome.wait_for(kInputReleaseLimit + 10s), std::future_status::ready);
    EXPECT_LT(agent.returned - closed, kInputReleaseLimit + 3s);
    EXPECT_EQ(agent.posted_at_return,
              std::vector<std::string>(kPressedThenLetGo.begin(), kPressedThenLetGo.begin() + 3));
    agent.let_go();
    ASSERT_TRUE(HoldingPoster::wait(
        *agent.record, 10s, [](const auto& r) { return r.posted.size() >= kPressedThenLetGo.size(); }));
    EXPECT_EQ(HoldingPoster::posted(*agent.record), kPressedThenLetGo);
}

}  // namespace
}  // namespace ov::host_agent
