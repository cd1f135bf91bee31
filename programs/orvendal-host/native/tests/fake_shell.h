// A shell without a toolkit for tests of the application's logic: window and
// icon operations are recorded, events are collected, and tasks run on
// threads joined when the fake ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ov/platform/shell/shell.h"

namespace ov::host_lib::testing {

class FakeShell final : public platform::shell::Shell {
public:
    bool window = true;
    bool visible = true;
    bool fail_visibility = false;
    std::optional<platform::shell::Image> icon;
    bool tray_fails = false;
    std::optional<platform::shell::TrayConfig> tray;
    std::vector<std::string> ops;  // "show main", "hide main", "tray-image", "tray-tooltip <text>", "exit 0"
    std::vector<platform::shell::Image> tray_images;
    std::vector<std::pair<std::string, std::string>> events;

    ~FakeShell() override { join_tasks(); }

    bool has_window(std::string_view label) const override { return window && label == "main"; }
    Status show_window(std::string_view label) override {
        visible = true;
        return record("show", label);
    }
    Status hide_window(std::string_view label) override {
        visible = false;
        return record("hide", label);
    }
    Status focus_window(std::string_view label) override { return record("focus", label); }
    Status unminimize_window(std::string_view label) override { return record("unminimize", label); }
    Result<bool> window_visible(std::string_view) const override {
        if (fail_visibility) return fail("unknown");
        return visible;
    }
    const platform::shell::Image* default_window_icon() const override { return icon ? &*icon : nullptr; }
    Status install_tray(platform::shell::TrayConfig config) override {
        if (tray_fails) return fail("no tray");
        tray = std::move(config);
        return {};
    }
    bool has_tray(std::string_view id) const override { return tray && tray->id == id; }
    Status set_tray_image(std::string_view, const platform::shell::Image& image) override {
        std::lock_guard lock(mu_);
        tray_images.push_back(image);
        ops.push_back("tray-image");
        return {};
    }
    Status set_tray_tooltip(std::string_view, std::string_view text) override {
        std::lock_guard lock(mu_);
        ops.push_back("tray-tooltip " + std::string(text));
        return {};
    }
    Status emit_all(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mu_);
        events.emplace_back(std::string(event), std::string(payload));
        emitted_.notify_all();
        return {};
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_.load(); }
    void run_on_main(std::function<void()> fn) override {
        if (!queue_main_calls || on_main_thread()) {
            std::lock_guard lock(main_mu_);
            fn();
            return;
        }
        std::promise<void> ran;
        auto done = ran.get_future();
        {
            std::lock_guard lock(mu_);
            main_calls_.push_back([&] {
                fn();
                ran.set_value();
            });
            main_called_.notify_all();
        }
        done.wait();
    }

    // As a real loop does, run_on_main from another thread waits until the
    // main thread gets to the call (run_main_calls()), instead of running it
    // at once.
    std::atomic<bool> queue_main_calls{false};
    // The thread that counts as the main one (the fake's maker until then).
    void make_main(std::thread::id id) { main_ = id; }
    bool wait_for_main_calls(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return main_called_.wait_for(lock, timeout, [&] { return main_calls_.size() >= n; });
    }
    // The main loop's turn: runs the calls waiting for it, on this thread.
    void run_main_calls() {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(mu_);
            calls.swap(main_calls_);
        }
        std::lock_guard lock(main_mu_);
        for (auto& call : calls) call();
    }
    void spawn_task(std::string, std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        tasks_.emplace_back(std::move(fn));
    }
    void exit(int status) override {
        std::lock_guard lock(mu_);
        ops.push_back("exit " + std::to_string(status));
    }

    // The events so far, safe while other threads emit.
    std::vector<std::pair<std::string, std::string>> events_now() {
        std::lock_guard lock(mu_);
        return events;
    }
    // Waits (bounded) until `done(events so far)` holds.
    template <class Pred>
    bool wait_for_events(Pred done, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return emitted_.wait_for(lock, timeout, [&] { return done(std::as_const(events)); });
    }

    void join_tasks() {
        std::vector<std::thread> tasks;
        {
            std::lock_guard lock(mu_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t.join();
    }

private:
    Status record(const char* op, std::string_view label) {
        std::lock_guard lock(mu_);
        ops.push_back(std::string(op) + " " + std::string(label));
        return {};
    }
    std::atomic<std::thread::id> main_{std::this_thread::get_id()};
    std::mutex mu_;
    std::condition_variable emitted_;
    std::condition_variable main_called_;
    std::vector<std::function<void()>> main_calls_;
    std::mutex main_mu_;
    std::vector<std::thread> tasks_;
};

// One call and a future for its one answer: {ok, text}.
struct PendingCall {
    platform::shell::Call call;
    std::future<std::pair<bool, std::string>> answer;
    std::shared_ptr<int> answers = std::make_shared<int>(0);

    PendingCall(std::string command, std::string args) {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        answer = promise->get_future();
        call.window = "main";
        call.command = std::move(command);
        call.args_json = std::move(args);
        call.reply = platform::shell::Reply([promise, n = answers](bool ok, std::string text) {
            if ((*n)++ == 0) promise->set_value({ok, std::move(text)});
        });
    }
};

}  // namespace ov::host_lib::testing
