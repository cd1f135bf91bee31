/*
 * Runs outbound_task on one end of a socket pair and reads what it writes, byte by byte, from the
 * other end. Events go in through the agent event queue, and the task turns them into frames on a
 * thread of its own while the test thread plays the daemon. The tests cover the form of the
 * frames, the timing of heartbeats, and the two ways the task ends here: the queue closes once its
 * last sender is gone, or a write fails. How it ended may be read only after the task's thread is
 * joined.
 */
#include <gtest/gtest.h>

#include <thread>

#include "link_test_support.h"
#include "ov/base/log.h"
#include "ov/host_agent/outbound_task.h"

namespace ov::host_agent {
namespace {

using AE = host_ipc::AgentEvent;
using namespace std::chrono_literals;

// The heartbeat due at the start goes before anything queued.
OutboundOptions heartbeat_first() {
    return {.heartbeat_period = kHeartbeatPeriod, .heartbeat_first = [] { return true; }};
}

// The outbound task on a thread of its own (it waits on the queue), its
// socket's daemon end read here.
struct Outbound {
    // Declared before the socket pair, which is built from it; the sockets are therefore also
    // destroyed before their context.
    asio::io_context io;
    test::SocketPair link{io};
    std::pair<host_session::AgentEventSender, host_session::AgentEventReceiver> queue =
        host_session::make_agent_event_queue();
    // Written by the task's thread without a lock, so join that thread before reading it. It stays
    // empty if the task was never started.
    std::optional<OutboundEnd> end;
    std::thread thread;

    // Call it once at most: it moves the receiver out of the queue pair. The sender stays behind
    // in queue.first, so a test can queue events before the start as well as after it.
    void start(OutboundOptions options) {
        thread = std::thread([this, rx = std::move(queue.second), options]() mutable {
            end = test::run(io, outbound_task(link.agent, std::move(rx), std::move(options)));
        });
    }
    // Joins before any member is destroyed, since the thread still uses io and link. The join
    // waits for the task to end, so a test drops its last sender, or makes a write fail, before it
    // leaves the scope.
    ~Outbound() {
        if (thread.joinable()) thread.join();
    }
};

TEST(OutboundTask, EveryEventKindInItsAgreedForm) {
    proto::MonitorList monitors;
    monitors.monitors.push_back(proto::MonitorInfo{"1", "Display 1", 1920, 1080, true, true, {}});
    proto::FileOpResponse resp;
    resp.request_id = 7;
    resp.result = proto::FileOpResult::GetHomeDir{"/home/a"};
    // The text is compared exactly, so the order of the JSON keys counts too. Byte fields come in
    // two forms: a cursor image is an array of numbers, while clipboard images, audio and file
    // chunks are base64, as in bytes 137, 80 giving "iVA=". The cursor position uses 0.5 and 0.25
    // because a float holds both exactly.
    const struct {
        AE event;
        std::string json;
    } cases[] = {
        {AE::Heartbeat{}, R"({"kind":"heartbeat"})"},
        {AE::CursorChanged{proto::CursorKind::Text}, R"({"kind":"cursor_changed","cursor":"text"})"},
        {AE::CursorPosition{0.5f, 0.25f}, R"({"kind":"cursor_position","x":0.5,"y":0.25})"},
        {AE::MonitorsChanged{monitors},
         R"({"kind":"monitors_changed","list":{"monitors":[{"id":"1","name":"Display 1","width":1920,)"
         R"("height":1080,"is_primary":true,"is_selected":true,"available_modes":[]}]}})"},
        {AE::EncoderInfo{"libx264", false}, R"({"kind":"encoder_info","backend":"libx264","hardware":false})"},
        {AE::HostLocked{true}, R"({"kind":"host_locked","locked":true})"},
        {AE::CursorImage{{137, 80, 78}, 4, 5}, R"({"kind":"cursor_image","png":[137,80,78],"hotspot_x":4,"hotspot_y":5})"},
        {AE::ClipboardChanged{"a\"b"}, R"({"kind":"clipboard_changed","text":"a\"b"})"},
        {AE::ClipboardImageChanged{{137, 80}}, R"({"kind":"clipboard_image_changed","png":"iVA="})"},
        {AE::ClipboardFileList{{{"a", "/a", 1}}},
         R"({"kind":"clipboard_file_list","files":[{"name":"a","path":"/a","size":1}]})"},
        {AE::Audio{20000, {0x00, 0x01}}, R"({"kind":"audio","pts_us":20000,"encoded":"AAE="})"},
        {AE::FileOpResponse{resp},
         R"({"kind":"file_op_response","resp":{"request_id":7,"result":{"kind":"GetHomeDir","path":"/home/a"}}})"},
        {AE::FileTransferAck{3, 9}, R"({"kind":"file_transfer_ack","transfer_id":3,"written_through":9})"},
        {AE::FileTransferChunk{3, 0, {'A'}, true},
         R"({"kind":"file_transfer_chunk","transfer_id":3,"offset":0,"bytes":"QQ==","eof":true})"},
        {AE::Exiting{}, R"({"kind":"exiting"})"},
    };
    Outbound out;
    out.start(heartbeat_first());
    // More than the queue holds: sent while the task drains.
    std::thread producer([&] {
        // A failed ASSERT in here returns from the lambda only; the test itself goes on.
        for (const auto& c : cases) ASSERT_TRUE(out.queue.first.send(c.event));
        // Takes the last sender into a local that dies with the lambda, which closes the queue
        // after the final event.
        auto last = std::move(out.queue.first);
    });
    // The heartbeat due at the start comes first, then the queue in order.
    auto first = test::read_raw_frame(out.link.daemon);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(), R"({"kind":"heartbeat"})");
    // The first row is a heartbeat as well, so the daemon reads two in a row: the one due at the
    // start and the queued one.
    for (const auto& c : cases) {
        auto f = test::read_raw_frame(out.link.daemon);
        ASSERT_TRUE(f);
        // A clear top bit in the length word marks a JSON frame; video sets it.
        EXPECT_EQ(f->word & 0x80000000u, 0u);
        EXPECT_EQ(f->text(), c.json);
    }
    producer.join();
    // Queue closed: the task ends and half-closes; no further frame.
    EXPECT_FALSE(test::read_raw_frame(out.link.daemon));
    out.thread.join();
    EXPECT_EQ(out.end, OutboundEnd::QueueClosed);
}

TEST(OutboundTask, VideoGoesAsBinaryFrames) {
    Outbound out;
    ASSERT_TRUE(out.queue.first.send(AE::Frame{1, true, {0xd0, 0xd1, 0xd2}}));
    // Each byte of this number differs, so the body shows the byte order, and the missing payload
    // shows that a frame may consist of its header alone.
    ASSERT_TRUE(out.queue.first.send(AE::Frame{0x0102030405060708ull, false, {}}));
    { auto last = std::move(out.queue.first); }
    out.start(heartbeat_first());
    auto heartbeat = test::read_raw_frame(out.link.daemon);
    ASSERT_TRUE(heartbeat);
    auto key = test::read_raw_frame(out.link.daemon);
    ASSERT_TRUE(key);
    // The top bit marks a binary frame and the rest is the body length: 8 bytes of number, 1 flag
    // byte and 3 payload bytes make 12, or 0x0C.
    EXPECT_EQ(key->word, 0x8000000Cu);
    EXPECT_EQ(key->body, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 1, 0xd0, 0xd1, 0xd2}));
    auto empty = test::read_raw_frame(out.link.daemon);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->word, 0x80000009u);
    // The number goes out with its highest byte first, then 0 for the false flag.
    EXPECT_EQ(empty->body, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0}));
    EXPECT_FALSE(test::read_raw_frame(out.link.daemon));
}

TEST(OutboundTask, HeartbeatsOnAFixedGrid) {
    Outbound out;
    // Taken before the thread starts, so a slow start can only make the beats look later, never
    // early.
    const auto started = std::chrono::steady_clock::now();
    out.start({.heartbeat_period = 300ms, .heartbeat_first = {}});
    std::vector<std::chrono::milliseconds> at;
    for (int i = 0; i < 4; ++i) {
        auto f = test::read_raw_frame(out.link.daemon);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->text(), R"({"kind":"heartbeat"})");
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    }
    // On the grid of the start: never early. How late a beat comes is the
    // machine's load, so the upper bound only says that each one comes.
    for (int i = 0; i < 4; ++i) {
        // Beat 3, for example, has to arrive between 880 ms and 2900 ms after the start.
        EXPECT_GE(at[i], 300ms * i - 20ms) << i;
        EXPECT_LT(at[i], 300ms * i + 2s) << i;
    }
    { auto last = std::move(out.queue.first); }
}

TEST(OutboundTask, OversizedVideoEndsTheTaskWithOneWarning) {
    Outbound out;
    // With the 9 header bytes the body comes to 0x4000001 bytes, one more than 0x4000000.
    ASSERT_TRUE(out.queue.first.send(AE::Frame{1, true, std::vector<std::uint8_t>(0x4000000 - 8)}));
    // No sender is dropped in this test, so the end cannot come from a closed queue. This copy is
    // used at the end to see that sending fails.
    auto producer = out.queue.first;
    log::Capture logs;
    out.start(heartbeat_first());
    auto heartbeat = test::read_raw_frame(out.link.daemon);
    ASSERT_TRUE(heartbeat);
    EXPECT_FALSE(test::read_raw_frame(out.link.daemon));
    out.thread.join();
    EXPECT_EQ(out.end, OutboundEnd::WriteFailed);
    EXPECT_EQ(logs.count("agent outbound: UDS write failed; daemon gone?"), 1u);
    // Producers see the queue closed.
    EXPECT_FALSE(producer.send(AE::Heartbeat{}));
}

TEST(OutboundTask, DaemonGoneEndsTheTaskAndReleasesBlockedProducers) {
    Outbound out;
    // Closed before the task starts, so its very first write, the heartbeat, already fails.
    out.link.daemon.close();
    auto producer = out.queue.first;
    // A producer blocked on a full queue.
    for (std::size_t i = 0; i < host_session::kAgentEventQueueCapacity; ++i)
        ASSERT_TRUE(producer.send(AE::HostLocked{true}));
    // Loops instead of sending once, so that it keeps pressing on the queue until a send returns
    // false. If the ending task did not close the queue, the join below would never return.
    std::thread blocked([producer] {
        for (;;)
            if (!producer.send(AE::HostLocked{false})) return;
    });
    log::Capture logs;
    out.start(heartbeat_first());
    out.thread.join();
    blocked.join();
    EXPECT_EQ(out.end, OutboundEnd::WriteFailed);
    EXPECT_EQ(logs.count("agent outbound: UDS write failed; daemon gone?"), 1u);
}

}  // namespace
}  // namespace ov::host_agent
