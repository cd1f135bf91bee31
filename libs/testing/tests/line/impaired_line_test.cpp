// The impaired line on real sockets on loopback: a client on the near side,
// a peer on the far side that records what reaches it and may answer. The
// timing bounds are loose on purpose: they must hold on a loaded machine.
#include "ov/testing/impaired_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ov::testing::ImpairedLine;

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    return fd;
}

bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The far side: records each datagram (its first four bytes as a number, its
// size, when it came and from which port) and, when asked, sends it back.
class FarPeer {
public:
    struct Arrival {
        std::uint32_t number;
        std::size_t bytes;
        Clock::time_point at;
        std::uint16_t from_port;
    };

    explicit FarPeer(bool echo) : fd_(loopback_socket()), echo_(echo), thread_([this] { run(); }) {}
    ~FarPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(local_port(fd_)); }
    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mu_);
        return arrivals_;
    }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            if (!readable(fd_, 20ms)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const auto at = Clock::now();
            std::uint32_t number = 0;
            std::memcpy(&number, buf.data(), std::min<std::size_t>(sizeof number, static_cast<std::size_t>(n)));
            if (echo_) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            std::lock_guard lock(mu_);
            arrivals_.push_back({number, static_cast<std::size_t>(n), at, ntohs(from.sin_port)});
        }
    }

    int fd_;
    bool echo_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

// The near side: a socket connected to the line.
class NearClient {
public:
    explicit NearClient(const ImpairedLine& line) : fd_(loopback_socket()) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(line.port());
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~NearClient() { ::close(fd_); }

    void send(std::uint32_t number, std::size_t size = 64) {
        std::vector<std::uint8_t> bytes(std::max(size, sizeof number));
        std::memcpy(bytes.data(), &number, sizeof number);
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // The number of the next answer, or nothing within the timeout.
    std::optional<std::uint32_t> receive(std::chrono::milliseconds timeout) {
        if (!readable(fd_, timeout)) return std::nullopt;
        std::uint8_t buf[2048];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < static_cast<ssize_t>(sizeof(std::uint32_t))) return std::nullopt;
        std::uint32_t number = 0;
        std::memcpy(&number, buf, sizeof number);
        return number;
    }
    // Sends `number` and waits for it to come back: the round trip, or
    // nothing. Older answers still on their way are passed over.
    std::optional<Clock::duration> ping(std::uint32_t number, std::chrono::milliseconds timeout) {
        const auto t0 = Clock::now();
        send(number);
        while (Clock::now() - t0 < timeout) {
            auto got = receive(std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (Clock::now() - t0)) + 1ms);
            if (got && *got == number) return Clock::now() - t0;
        }
        return std::nullopt;
    }

private:
    int fd_;
};

std::unique_ptr<ImpairedLine> start_line(ImpairedLine::Options options) {
    auto line = ImpairedLine::start(std::move(options));
    EXPECT_TRUE(line.has_value()) << line.error().to_string();
    return line ? std::move(*line) : nullptr;
}

// Polls until `done` holds; the limit guards against a hang, it measures nothing.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double in_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(ImpairedLine, APingTakesTheDelayOfBothDirectionsAndLittleMore) {
    FarPeer far(true);
    auto line = start_line({.far_address = far.address(), .up = {.delay = 30ms}, .down = {.delay = 20ms}});
    ASSERT_TRUE(line);
    NearClient client(*line);
    std::vector<double> rtts;
    for (std::uint32_t i = 0; i < 20; ++i) {
        auto rtt = client.ping(i, 5s);
        ASSERT_TRUE(rtt) << "ping " << i;
        // Never early: both delays are counted from the line's own reading.
        EXPECT_GE(in_ms(*rtt), 50.0) << i;
        rtts.push_back(in_ms(*rtt));
    }
    std::sort(rtts.begin(), rtts.end());
    std::printf("round trip over 50 ms of line: median %.2f ms, max %.2f ms\n", rtts[rtts.size() / 2], rtts.back());
    // Well below a millisecond of its own on an idle machine; the bound
    // leaves room for a loaded one.
    EXPECT_LT(rtts[rtts.size() / 2], 50.0 + 40.0);
    // The counters follow the datagrams they count by a moment.
    EXPECT_TRUE(eventually([&] { return line->counters().down.datagrams_out == 20; }));
    const auto c = line->counters();
    EXPECT_EQ(c.up.datagrams_out, 20u);
    std::printf("the line's own lateness: up %.3f ms, down %.3f ms at most\n", c.up.max_late.count() / 1000.0,
                c.down.max_late.count() / 1000.0);
    EXPECT_EQ(c.up.dropped_by_system + c.down.dropped_by_system, 0u);
}

// The numbers that reached the far side when `count` datagrams crossed a
// line that loses 10 % upwards.
std::set<std::uint32_t> crossed(std::uint32_t seed, std::uint32_t count) {
    FarPeer far(false);
    auto line = start_line({.far_address = far.address(), .up = {.loss = 0.1}, .seed = seed});
    if (!line) return {};
    NearClient client(*line);
    for (std::uint32_t i = 0; i < count; ++i) {
        client.send(i);
        // Paced a little, so that the far peer's socket never overflows.
        if (i % 100 == 99) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(eventually([&] {
        const auto c = line->counters().up;
        return c.datagrams_out + c.lost == count && far.arrivals().size() == c.datagrams_out;
    })) << "in " << line->counters().up.datagrams_in;
    EXPECT_EQ(line->counters().up.dropped_by_system, 0u);
    std::set<std::uint32_t> numbers;
    for (const auto& a : far.arrivals()) numbers.insert(a.number);
    return numbers;
}

TEST(ImpairedLine, SeededLossLosesItsShareAndTheSameDatagramsForTheSameSeed) {
    constexpr std::uint32_t kCount = 3000;
    const auto first = crossed(7, kCount);
    const double lost = 1.0 - static_cast<double>(first.size()) / kCount;
    EXPECT_GT(lost, 0.08);
    EXPECT_LT(lost, 0.12);
    EXPECT_EQ(crossed(7, kCount), first);
    EXPECT_NE(crossed(8, kCount), first);
}

TEST(ImpairedLine, TheRateCapHoldsThroughputNearTheCapAndDropsAtTheFullBuffer) {
    constexpr std::uint64_t kCap = 4'000'000;
    constexpr std::size_t kBuffer = 32 * 1024, kSize = 1200;
    FarPeer far(false);
    auto line = start_line({.far_address = far.address(), .up = {.rate_bps = kCap, .buffer_bytes = kBuffer}});
    ASSERT_TRUE(line);
    NearClient client(*line);
    // Twice the cap for 1.5 s.
    const auto gap = std::chrono::nanoseconds(kSize * 8 * 1'000'000'000ull / (2 * kCap));
    const auto t0 = Clock::now();
    std::uint32_t sent = 0;
    for (auto next = t0; next < t0 + 1500ms; next += gap) {
        std::this_thread::sleep_until(next);
        client.send(sent++, kSize);
    }
    ASSERT_TRUE(eventually([&] {
        const auto c = line->counters().up;
        return c.datagrams_out + c.dropped_full == sent && far.arrivals().size() == c.datagrams_out;
    }));
    const auto c = line->counters().up;
    EXPECT_GT(c.dropped_full, sent / 4);
    EXPECT_LE(c.max_buffer_bytes, kBuffer);
    EXPECT_GT(c.max_buffer_bytes, kBuffer - 2 * kSize);
    // A full buffer drains in 65.5 ms at the cap.
    EXPECT_LT(in_ms(c.max_queueing), 66.0);

    const auto arrivals = far.arrivals();
    ASSERT_GT(arrivals.size(), 100u);
    const double seconds = in_ms(arrivals.back().at - arrivals.front().at) / 1000;
    const double bps = static_cast<double>((arrivals.size() - 1) * kSize * 8) / seconds;
    EXPECT_GT(bps, 0.85 * kCap);
    EXPECT_LT(bps, 1.1 * kCap);
}

TEST(ImpairedLine, AnOutageDropsEverythingBothWaysAndTheLineComesBackAfterIt) {
    FarPeer far(true);
    auto line = start_line({.far_address = far.address(), .up = {.delay = 5ms}, .down = {.delay = 5ms}});
    ASSERT_TRUE(line);
    NearClient client(*line);
    ASSERT_TRUE(client.ping(1, 5s));

    line->set_down(true);
    EXPECT_TRUE(line->down());
    for (std::uint32_t i = 100; i < 120; ++i) client.send(i);
    EXPECT_FALSE(client.receive(300ms)) << "an answer crossed a line that is down";
    line->set_down(false);
    auto back = client.ping(2, 5s);
    ASSERT_TRUE(back) << "the line did not come back";
    const auto c = line->counters();
    EXPECT_EQ(c.up.dropped_down, 20u);
    for (const auto& a : far.arrivals()) EXPECT_TRUE(a.number < 100 || a.number >= 120) << a.number;
    const auto periods = line->down_periods();
    ASSERT_EQ(periods.size(), 1u);
    EXPECT_TRUE(periods[0].until.has_value());
}

TEST(ImpairedLine, AScheduledOutageCutsTheLineFromItsStartForItsLength) {
    FarPeer far(true);
    auto line = start_line({.far_address = far.address(), .outages = {{.at = 400ms, .length = 600ms}}});
    ASSERT_TRUE(line);
    NearClient client(*line);
    const auto start = line->started_at(), from = start + 400ms, until = start + 1000ms;
    // A numbered datagram every 20 ms until well after the outage; the
    // answers are read afterwards.
    std::vector<Clock::time_point> sent_at;
    for (auto next = Clock::now(); next < start + 1600ms; next += 20ms) {
        std::this_thread::sleep_until(next);
        sent_at.push_back(Clock::now());
        client.send(static_cast<std::uint32_t>(sent_at.size() - 1));
    }
    std::set<std::uint32_t> answered;
    while (auto n = client.receive(1s)) answered.insert(*n);
    std::uint32_t sent_after = 0, answered_after = 0;
    for (std::uint32_t i = 0; i < sent_at.size(); ++i) {
        if (sent_at[i] < until) continue;
        ++sent_after;
        answered_after += answered.contains(i) ? 1 : 0;
    }
    // Every datagram sent after the outage's end was answered, and of those
    // sent during it (the line reading them then) none.
    EXPECT_GT(sent_after, 10u);
    EXPECT_EQ(answered_after, sent_after);
    EXPECT_LT(answered.size(), sent_at.size() - 10);
    EXPECT_GT(line->counters().up.dropped_down, 5u);
    const auto periods = line->down_periods();
    ASSERT_EQ(periods.size(), 1u);
    EXPECT_GE(periods[0].from, from);
    ASSERT_TRUE(periods[0].until);
    EXPECT_GE(*periods[0].until, until);
}

TEST(ImpairedLine, EachClientHasItsOwnUpstreamSocketAndGetsItsOwnAnswers) {
    FarPeer far(true);
    auto line = start_line({.far_address = far.address(), .up = {.delay = 2ms}});
    ASSERT_TRUE(line);
    NearClient a(*line), b(*line);
    ASSERT_TRUE(a.ping(1, 5s));
    ASSERT_TRUE(b.ping(2, 5s));
    ASSERT_TRUE(a.ping(3, 5s));
    EXPECT_FALSE(b.receive(100ms)) << "b got a's answer";
    EXPECT_EQ(line->clients(), 2u);
    std::set<std::uint16_t> ports;
    for (const auto& arrival : far.arrivals()) ports.insert(arrival.from_port);
    EXPECT_EQ(ports.size(), 2u);
}

double process_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

TEST(ImpairedLine, AFarSideThatIsNotListeningCostsTheLineNothingWhileIdle) {
    std::string closed;
    {
        FarPeer gone(false);
        closed = gone.address();
    }
    auto line = start_line({.far_address = closed});
    ASSERT_TRUE(line);
    NearClient client(*line);
    // The datagram's send draws an error report from the system on the
    // upstream socket, which waits there to be read.
    client.send(1);
    ASSERT_TRUE(eventually([&] { return line->counters().up.datagrams_out == 1; }));
    const double cpu0 = process_cpu_ms();
    std::this_thread::sleep_for(500ms);
    // A line that took the report for a datagram and never read it would
    // spin for the whole half second.
    EXPECT_LT(process_cpu_ms() - cpu0, 100.0);
}

TEST(ImpairedLine, ALineWhoseFarSideIsNotKnownYetDropsUntilItIsTold) {
    FarPeer far(true);
    auto line = start_line({});
    ASSERT_TRUE(line);
    NearClient client(*line);
    client.send(1);
    ASSERT_TRUE(eventually([&] { return line->counters().up.send_failed == 1; }));
    EXPECT_FALSE(client.receive(100ms));
    EXPECT_FALSE(line->set_far_address("nowhere"));
    ASSERT_TRUE(line->set_far_address(far.address()));
    EXPECT_TRUE(client.ping(2, 5s));
    EXPECT_EQ(line->clients(), 1u);
}

TEST(ImpairedLine, RefusesAnAddressItCannotUse) {
    for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:99999", "[::1]:x"}) {
        auto line = ImpairedLine::start({.far_address = bad});
        EXPECT_FALSE(line.has_value()) << bad;
    }
    auto lossy = ImpairedLine::start({.far_address = "127.0.0.1:9", .up = {.loss = 1.5}});
    EXPECT_FALSE(lossy.has_value());
    auto v6 = ImpairedLine::start({.far_address = "[::1]:9", .bind_address = "::1"});
    if (v6) {
        EXPECT_TRUE((*v6)->address().starts_with("[::1]:")) << (*v6)->address();
    }
}

TEST(ImpairedLine, LogsEachSecondOfItsLife) {
    FarPeer far(true);
    auto line = start_line({.far_address = far.address()});
    ASSERT_TRUE(line);
    NearClient client(*line);
    ASSERT_TRUE(client.ping(1, 5s));
    ASSERT_TRUE(eventually([&] { return line->per_second().size() >= 2; }));
    const auto log = line->per_second();
    EXPECT_EQ(log[0].second, 0u);
    EXPECT_EQ(log[1].second, 1u);
    std::uint64_t up = 0;
    for (const auto& s : log) up += s.up.datagrams_out;
    EXPECT_EQ(up, 1u);
    EXPECT_NE(ov::testing::describe(log[0]).find("up"), std::string::npos);
}

}  // namespace
