// A viewer that sends clipboard texts or slow host-control commands faster
// than the host carries them out: the input receiver keeps no more jobs in
// flight than its bound, reads no further while they are at it (the viewer's
// stream fills and its writes wait), loses and reorders nothing once the jobs
// go on, and a session that ends meanwhile ends at once.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ov/async/task.h"
#include "ov/host_core/input_recv.h"
#include "ov/platform/system/system_actions.h"
#include "ov/transport/encrypted_stream.h"
#include "ov/transport/memory_stream.h"

namespace ov::host_core {
namespace {

using namespace std::chrono_literals;
using proto::HostControlCmd;
using proto::InputEvent;

// The pasteboard and the display sleep of the machine, both held until the
// test lets them go; what reached them, in the order it did.
struct HeldMachine {
    std::mutex mu;
    std::condition_variable cv;
    bool held = true;
    std::vector<std::string> pasted;
    std::size_t locks = 0;

    void pass() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return !held; });
    }
    void release() {
        std::lock_guard lock(mu);
        held = false;
        cv.notify_all();
    }
    std::size_t pasted_count() {
        std::lock_guard lock(mu);
        return pasted.size();
    }
};

class HeldSystem final : public platform::system::SystemActions {
public:
    explicit HeldSystem(std::shared_ptr<HeldMachine> machine) : machine_(std::move(machine)) {}
    Result<platform::system::StartedTool> restart() override { return fail("not here"); }
    Result<platform::system::StartedTool> shut_down() override { return fail("not here"); }
    Result<platform::system::StartedTool> log_off(uid_t) override { return fail("not here"); }
    Status restart_from_session() override { return fail("not here"); }
    Status display_sleep() override {
        machine_->pass();
        std::lock_guard lock(machine_->mu);
        ++machine_->locks;
        return {};
    }
    Status open_panel(proto::SystemPanel) override { return fail("not here"); }
    Result<std::string> computer_name() override { return fail("not here"); }

private:
    std::shared_ptr<HeldMachine> machine_;
};

e2e_crypto::AeadKey flood_key() {
    std::array<std::uint8_t, e2e_crypto::AeadKey::kKeySize> raw{};
    raw.fill(0x5a);
    return e2e_crypto::AeadKey::from_raw(raw).value();
}

// What holds the jobs back while the viewer floods.
enum class Flood { clipboard_texts, slow_commands, unread_results, both };
const char* name_of(Flood f) {
    switch (f) {
        case Flood::clipboard_texts: return "ClipboardTexts";
        case Flood::slow_commands: return "SlowCommands";
        case Flood::unread_results: return "UnreadResults";
        case Flood::both: return "Both";
    }
    return "";
}
void PrintTo(Flood f, std::ostream* os) { *os << name_of(f); }

constexpr std::size_t kFloodEvents = 128;

// Each text names its place in the flood and fills most of a record.
std::string clipboard_text(std::size_t i) { return std::to_string(i) + ":" + std::string(60'000, 'c'); }

// The places that the texts name, for messages that stay readable.
std::vector<std::string> places_of(const std::vector<std::string>& texts) {
    std::vector<std::string> places;
    for (const auto& t : texts) places.push_back(t.substr(0, t.find(':')));
    return places;
}

struct FloodPlan {
    std::vector<InputEvent> events;
    std::vector<std::string> texts;
    std::size_t commands = 0;
    // Records the receiver may take ahead of the jobs while they are held:
    // one job each, the results that fit their queue, the record in hand and
    // what the viewer's stream holds (a few chunks).
    std::size_t may_read_ahead = 0;
};

FloodPlan plan_for(Flood flood) {
    FloodPlan p;
    for (std::size_t i = 0; i < kFloodEvents; ++i) {
        const bool text = flood == Flood::clipboard_texts || (flood == Flood::both && i % 2 == 0);
        if (text) {
            p.texts.push_back(clipboard_text(i));
            p.events.push_back(InputEvent::ClipboardText{p.texts.back()});
        } else {
            ++p.commands;
            p.events.push_back(InputEvent::HostControl{HostControlCmd::LockWorkstation{}});
        }
    }
    p.may_read_ahead = kHostControlJobsInFlight + 1 + 6;
    if (flood == Flood::unread_results) p.may_read_ahead += kHostControlResultCapacity;
    return p;
}

class ViewerJobFlood : public ::testing::TestWithParam<Flood> {
protected:
    void SetUp() override {
        HostControlServices services;
        services.system = std::make_shared<HeldSystem>(machine_);
        services.write_clipboard = [m = machine_](const std::string& text) -> Status {
            m->pass();
            std::lock_guard lock(m->mu);
            m->pasted.push_back(text);
            return {};
        };
        services.set_input_disabled = [](bool) -> Status { return {}; };
        jobs_ = std::make_shared<HostControlJobs>(pool_.get_executor(), std::move(services));
        io_thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        stop_reading_ = true;
        if (drainer_.joinable()) drainer_.join();
        results_rx_.reset();  // a job still waiting for room gives up its result
        machine_->release();
        receiver_.abort();
        // Every job has ended before the pool and the queues go.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (jobs_->in_flight() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(jobs_->in_flight(), 0u);
        io_.stop();  // the viewer, its stream left open, waits on
        io_thread_.join();
        pool_.join();
    }

    // The receiver on the host's end of the stream, and the viewer writing
    // `events` on the other as fast as the stream takes them.
    void start(const std::vector<InputEvent>& events) {
        auto pipe = transport::make_memory_pipe(io_.get_executor());
        auto [handover_tx, handover_rx] = async::oneshot<RecvStream>();
        handover_ = std::move(handover_tx);
        auto [input_tx, input_rx] = host_session::make_input_cmd_queue();
        input_rx_.emplace(std::move(input_rx));
        InputRecvInputs in{std::move(pipe.recv),
                           flood_key(),
                           std::move(input_tx),
                           std::move(handover_rx),
                           host_session::CaptureLoopHandles::with_start_values(2, false),
                           std::make_shared<std::atomic<bool>>(false),
                           std::move(results_tx_),
                           jobs_};
        receiver_ = async::spawn(io_.get_executor(), [](InputRecvInputs in) -> asio::awaitable<void> {
            (void)co_await input_recv_loop(std::move(in));
        }(std::move(in)));
        asio::co_spawn(io_, viewer(std::move(pipe.send), events, sent_), asio::detached);
    }

    static asio::awaitable<void> viewer(std::unique_ptr<transport::MemorySendHalf> stream,
                                        std::vector<InputEvent> events, std::shared_ptr<std::atomic<std::size_t>> sent) {
        auto key = flood_key();
        transport::EncryptedSender sender(*stream, key);
        for (const auto& e : events) {
            auto written = co_await sender.send_json(e);
            if (!written) co_return;
            sent->fetch_add(1);
        }
        // Left open: the receiver's end is the test's to choose.
        co_await asio::steady_timer(co_await asio::this_coro::executor, 120s).async_wait(asio::use_awaitable);
    }

    // Until the jobs are at their bound, then long enough for a receiver that
    // did not wait to read on: the viewer must be held where it is.
    void expect_held_back(const FloodPlan& plan) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (jobs_->in_flight() < kHostControlJobsInFlight && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(jobs_->in_flight(), kHostControlJobsInFlight) << "the jobs never reached their bound";
        std::this_thread::sleep_for(300ms);
        EXPECT_LE(jobs_->in_flight(), kHostControlJobsInFlight) << "jobs in flight beyond the bound";
        EXPECT_LE(sent_->load(), plan.may_read_ahead) << "the viewer's stream was read on while the jobs were held";
    }

    // The results, read from now on as the session's main loop reads them.
    void read_results(std::size_t expected) {
        drainer_ = std::thread([this, expected] {
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (results_.size() < expected && !stop_reading_ && std::chrono::steady_clock::now() < until)
                if (auto r = results_rx_.recv_blocking_for(100ms)) results_.push_back(std::move(*r));
        });
    }

    std::shared_ptr<HeldMachine> machine_ = std::make_shared<HeldMachine>();
    asio::thread_pool pool_{2};  // as the application's blocking pool
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread io_thread_;
    std::shared_ptr<HostControlJobs> jobs_;
    async::Sender<proto::HostControlResult> results_tx_;
    async::Receiver<proto::HostControlResult> results_rx_;
    std::vector<proto::HostControlResult> results_;
    std::thread drainer_;
    std::atomic<bool> stop_reading_ = false;
    async::OneShotSender<RecvStream> handover_;
    std::optional<host_session::InputCmdReceiver> input_rx_;
    std::shared_ptr<std::atomic<std::size_t>> sent_ = std::make_shared<std::atomic<std::size_t>>(0);
    async::TaskHandle receiver_;

public:
    ViewerJobFlood() {
        auto [tx, rx] = async::bounded<proto::HostControlResult>(kHostControlResultCapacity);
        results_tx_ = std::move(tx);
        results_rx_ = std::move(rx);
    }
};

TEST_P(ViewerJobFlood, JobsStayBoundedTheViewerWaitsAndNothingIsLostOrReordered) {
    const auto plan = plan_for(GetParam());
    if (GetParam() == Flood::unread_results) machine_->release();  // only the results hold the jobs
    start(plan.events);
    expect_held_back(plan);
    if (HasFatalFailure()) return;

    machine_->release();
    read_results(plan.commands);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((sent_->load() < plan.events.size() || machine_->pasted_count() < plan.texts.size()) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sent_->load(), plan.events.size()) << "the viewer was held back for good";
    drainer_.join();
    {
        std::lock_guard lock(machine_->mu);
        EXPECT_EQ(places_of(machine_->pasted), places_of(plan.texts))
            << "every clipboard text is written, in the order sent";
        EXPECT_TRUE(machine_->pasted == plan.texts) << "each text whole";
        EXPECT_EQ(machine_->locks, plan.commands);
    }
    ASSERT_EQ(results_.size(), plan.commands) << "each command's result is reported";
    for (const auto& r : results_) EXPECT_EQ(r, host_control_result_for(HostControlCmd::LockWorkstation{}));
}

// The session's end cancels the receiver while it waits for room: it ends at
// once, and nothing it had not yet started is started after.
TEST_P(ViewerJobFlood, ASessionThatEndsWhileTheReceiverWaitsEndsAtOnce) {
    const auto plan = plan_for(GetParam());
    if (GetParam() == Flood::unread_results) machine_->release();
    start(plan.events);
    expect_held_back(plan);
    if (HasFatalFailure()) return;

    const auto ended_at = std::chrono::steady_clock::now();
    receiver_.abort();
    while (!receiver_.finished() && std::chrono::steady_clock::now() < ended_at + 10s)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(receiver_.finished()) << "the receiver's wait for room held the session's end";
    const std::size_t started = kHostControlJobsInFlight;

    machine_->release();
    read_results(plan.commands);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (jobs_->in_flight() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(jobs_->in_flight(), 0u);
    EXPECT_LE(machine_->pasted_count(), started) << "a job started after the session's end";
    EXPECT_LT(sent_->load(), plan.events.size());
}

INSTANTIATE_TEST_SUITE_P(Floods, ViewerJobFlood,
                         ::testing::Values(Flood::clipboard_texts, Flood::slow_commands, Flood::unread_results,
                                           Flood::both),
                         [](const ::testing::TestParamInfo<Flood>& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace ov::host_core
