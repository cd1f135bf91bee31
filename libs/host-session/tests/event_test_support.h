// Test helpers for the loops: run a loop on its own thread and collect what
// it sends until it lets go of the queue, with a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ov/host_session/event_queue.h"

namespace ov::host_session::testing {

// Receives until every sender is gone or `limit` has passed.
inline std::vector<host_ipc::AgentEvent> drain_until_end(AgentEventReceiver& rx,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<host_ipc::AgentEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = rx.receive_until(deadline);
        if (got.ended) return out;
        if (!got.value) {
            ADD_FAILURE() << "the loop did not end in time";
            return out;
        }
        out.push_back(std::move(*got.value));
    }
}

// The next event, failing the test when none comes within `limit`.
inline std::optional<host_ipc::AgentEvent> next_event(AgentEventReceiver& rx,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto got = rx.receive_until(std::chrono::steady_clock::now() + limit);
    if (!got.value) ADD_FAILURE() << (got.ended ? "queue ended" : "no event in time");
    return std::move(got.value);
}

template <class T>
const T* as(const std::optional<host_ipc::AgentEvent>& e) {
    return e ? std::get_if<T>(&e->variant()) : nullptr;
}

}  // namespace ov::host_session::testing
