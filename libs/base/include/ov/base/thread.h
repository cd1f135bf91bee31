// Named threads. Every thread the system starts carries an "ov-" name, set on
// the OS thread (cut to the 15 characters Linux keeps) and kept in full for
// this_thread_name().
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ov {

// Names the calling thread.
void set_this_thread_name(std::string_view name);
// The name given through set_this_thread_name or spawn_thread; empty otherwise.
const std::string& this_thread_name();

// Starts fn on a new thread named `name`. The caller joins or detaches it.
template <class F>
std::thread spawn_thread(std::string name, F&& fn) {
    return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
        set_this_thread_name(name);
        std::move(fn)();
    });
}

}  // namespace ov
