/*
 * Relays UDP datagrams between clients on a near socket and a far address, passing each direction
 * through a LineShaper that says when a datagram is due, and counts what was carried and dropped.
 * ImpairedLine::start opens the sockets and a wake pipe, then one thread loops: send what is due,
 * publish counters, sleep until a deadline or a readable socket, read and offer. A client gets its
 * own upstream socket, and held datagrams find their client by id. Public calls leave the shapers
 * alone: they read copies under the mutex, or set a flag and wake the thread.
 */
#include "ov/testing/impaired_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "line/line_shaper.h"
#include "ov/base/thread.h"

namespace ov::testing {

namespace {

using detail::LineClock;
using detail::LineShaper;

// Large enough that a burst of the fastest line meets no system limit while
// the line's thread waits for a core on a loaded machine.
constexpr int kSocketBufferBytes = 8 << 20;
// Datagrams read from one socket before the others and the due datagrams
// get their turn.
constexpr int kReadsPerTurn = 256;
// The down direction's generator is not the up direction's, so neither
// direction's loss depends on how much the other carried.
constexpr std::uint32_t kDownSeedMix = 0x9e3779b9u;

// An IPv4 or IPv6 address with the length that the socket calls need. Equality covers address and
// port, which is how client_for recognises a returning client.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    bool operator==(const SocketAddress& o) const {
        return length == o.length && std::memcmp(&storage, &o.storage, length) == 0;
    }
};

// inet_pton takes literal addresses only, so a host name fails here and no name lookup is made.
// IPv4 is tried first, then IPv6.
Result<SocketAddress> parse_ip(const std::string& ip, std::uint16_t port) {
    SocketAddress a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
        return a;
    }
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
        return a;
    }
    return fail("not a literal IP address: \"" + ip + "\"");
}

// "127.0.0.1:4433" or "[::1]:4433".
Result<SocketAddress> parse_address_and_port(const std::string& text) {
    // The last colon starts the port, since an IPv6 address has colons of its own: "[::1]:4433"
    // splits into "[::1]" and "4433", and the brackets come off next.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        return fail("no port in \"" + text + "\"");
    std::string ip = text.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    unsigned long port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') return fail("bad port in \"" + text + "\"");
        port = port * 10 + static_cast<unsigned long>(c - '0');
        // Checked at each digit, so a long run of digits is refused before the number can
        // overflow: "70000" fails at its fifth digit.
        if (port > 65535) return fail("bad port in \"" + text + "\"");
    }
    return parse_ip(ip, static_cast<std::uint16_t>(port));
}

std::string format_address(const SocketAddress& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

void enlarge_buffers(int fd) {
    // Root may go past the system's limit; others get what it allows.
    for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        // If both calls are refused the socket keeps its default size; what then overflows on
        // receive still shows up in the SO_RXQ_OVFL count.
        if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBufferBytes, sizeof kSocketBufferBytes) != 0)
            (void)::setsockopt(fd, SOL_SOCKET, plain, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    }
}

// A non-blocking UDP socket that reports the system's drops with each read.
Result<int> udp_socket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::from_errno("socket", errno));
    enlarge_buffers(fd);
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    return fd;
}

}  // namespace

// The state falls into three groups. Options, near address, descriptors and start time are set
// before the thread starts and not changed while it runs, so other threads may read them. Shapers,
// clients and buffer belong to the thread and have no lock. What crosses between threads is atomic
// or guarded by `mu`.
struct ImpairedLine::Impl {
    // One upstream socket per client gives each its own source port towards the far side, so the
    // socket an answer arrives on tells whose it is.
    struct Client {
        SocketAddress address;  // the client's, on the near side
        int fd = -1;            // its upstream socket, connected to the far address
        // Ids are not handed out twice, so a datagram held for a client that was dropped finds
        // nobody, not the client that took its place.
        std::uint64_t id = 0;
        LineClock::time_point last_active;
        // The system reports a running total for each socket, so the last total seen is kept to
        // work out the increase.
        std::uint32_t system_drops_seen = 0;
    };

    Options options;
    SocketAddress near_address;
    // The thread's copy, taken from `next_far` (under `mu`) when that is set.
    std::optional<SocketAddress> far_address;
    std::optional<SocketAddress> next_far;
    // Raised after `next_far` is written; it spares the loop from taking the lock on turns when
    // nothing changed.
    std::atomic<bool> far_changed{false};
    int near_fd = -1;
    std::uint32_t near_drops_seen = 0;
    // A pipe: the thread polls [0], and other threads write a byte to [1] to end its sleep.
    int wake[2] = {-1, -1};
    LineClock::time_point started;

    // The thread's own.
    LineShaper up;
    LineShaper down;
    std::vector<Client> clients;
    std::uint64_t next_client_id = 1;
    // Counts the finished seconds and so is also the number of the one now running, starting at 0.
    std::uint32_t seconds_logged = 0;
    bool was_down = false;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);

    std::atomic<bool> manual_down{false};
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    // Copies made by publish, so readers see the state of the thread's last publish and not the
    // live counters.
    Counters published;
    std::deque<LineSecond> log;
    std::vector<DownPeriod> periods;
    std::size_t published_clients = 0;

    std::thread thread;

    // The shapers read the member `options`, because `o` has been moved from by then. This relies
    // on `options` being declared before `up` and `down`, since members are initialised in
    // declaration order.
    explicit Impl(Options o)
        : options(std::move(o)),
          up(options.up, options.seed, options.held_limit_bytes),
          down(options.down, options.seed ^ kDownSeedMix, options.held_limit_bytes) {}

    // Runs once the thread has been joined, or after a failed start that never had one; in that
    // case some descriptors may still be -1.
    ~Impl() {
        for (auto& c : clients) ::close(c.fd);
        if (near_fd >= 0) ::close(near_fd);
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    // An outage at 2 s lasting 1 s covers 2.0 s up to, but not including, 3.0 s after the start.
    // Overlapping outages simply merge.
    bool scheduled_down(LineClock::time_point now) const {
        return std::any_of(options.outages.begin(), options.outages.end(), [&](const Outage& o) {
            return now >= started + o.at && now < started + o.at + o.length;
        });
    }
    bool down_at(LineClock::time_point now) const { return manual_down.load() || scheduled_down(now); }

    // The next start or end of a scheduled outage after `now`.
    std::optional<LineClock::time_point> next_schedule_change(LineClock::time_point now) const {
        // Both edges of an outage count, and only those strictly later than `now`: an edge just
        // reached would otherwise make the wait zero again and again.
        std::optional<LineClock::time_point> next;
        for (const auto& o : options.outages)
            for (auto t : {started + o.at, started + o.at + o.length})
                if (t > now && (!next || t < *next)) next = t;
        return next;
    }

    // Records a period when the state flips, and leaves its end empty while the line is down.
    // `was_down` is touched by the line's thread alone, so the lock is needed just for `periods`,
    // which callers copy.
    bool update_down(LineClock::time_point now) {
        const bool d = down_at(now);
        if (d != was_down) {
            std::lock_guard lock(mu);
            if (d) periods.push_back({now, std::nullopt});
            else if (!periods.empty()) periods.back().until = now;
            was_down = d;
        }
        return d;
    }

    // The pointer holds until `clients` next grows or shrinks, so look it up again instead of
    // keeping it.
    Client* find_client(std::uint64_t id) {
        auto it = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == id; });
        return it == clients.end() ? nullptr : &*it;
    }

    // The mapping of a client's address, made on its first datagram; at the
    // bound the quietest mapping gives way.
    void take_far() {
        // The flag is cleared before the address is copied. An address set in between raises the
        // flag again and is picked up on the next turn; clearing it afterwards could lose that
        // one. Clients that already have a socket stay connected to the address it was made with.
        if (!far_changed.exchange(false)) return;
        std::lock_guard lock(mu);
        far_address = next_far;
    }

    // Finds the client by its source address or makes a new one. Null means that there is no far
    // address yet or that the socket could not be set up; read_near then counts the datagram as
    // not forwarded.
    Client* client_for(const SocketAddress& from, LineClock::time_point now) {
        for (auto& c : clients)
            if (c.address == from) return &c;
        // A datagram sent just after set_far_address may be read before
        // the loop's turn takes the new address up.
        if (!far_address) take_far();
        if (!far_address) return nullptr;
        // The bound is at least 1, even if max_clients is 0, so the vector is not empty when its
        // quietest member is looked up and erased.
        if (clients.size() >= std::max<std::size_t>(1, options.max_clients)) {
            auto quietest = std::min_element(clients.begin(), clients.end(), [](const Client& a, const Client& b) {
                return a.last_active < b.last_active;
            });
            ::close(quietest->fd);
            clients.erase(quietest);
        }
        auto fd = udp_socket(far_address->family());
        if (!fd) return nullptr;
        // Connecting a UDP socket sends nothing. It fixes the peer, so release can use plain send
        // and the kernel passes up just the far address's datagrams.
        if (::connect(*fd, far_address->get(), far_address->length) != 0) {
            ::close(*fd);
            return nullptr;
        }
        clients.push_back({from, *fd, next_client_id++, now, 0});
        return &clients.back();
    }

    // Reads one datagram into `buffer`; its size, or nothing when none is
    // waiting. Adds what the system dropped since the last read to `drops`.
    std::optional<std::size_t> read_one(int fd, SocketAddress* from, std::uint32_t& drops_seen, LineShaper& dir) {
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (from != nullptr) {
            msg.msg_name = &from->storage;
            // recvmsg overwrites this with the length of the sender's address, which is copied to
            // `from` below.
            msg.msg_namelen = sizeof from->storage;
        }
        for (;;) {
            const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Nothing waiting, or an error that a connected socket
                // reports for an earlier send (the far side not listening):
                // neither ends the line.
                return std::nullopt;
            }
            if (from != nullptr) from->length = msg.msg_namelen;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
                std::uint32_t total = 0;
                std::memcpy(&total, CMSG_DATA(c), sizeof total);
                // Unsigned subtraction stays right when the 32-bit total wraps: from 4294967290 to
                // 4 is 10 more drops.
                if (total != drops_seen) dir.dropped_by_system(total - drops_seen);
                drops_seen = total;
            }
            // With MSG_TRUNC recvmsg returns the datagram's real length even if it did not fit, so
            // the size is capped to what the buffer holds.
            return std::min(static_cast<std::size_t>(n), buffer.size());
        }
    }

    void read_near(LineClock::time_point now, bool is_down) {
        // Whatever is left after this many reads is not lost: the socket stays readable, so the
        // next ppoll returns at once, after release has had its turn.
        for (int i = 0; i < kReadsPerTurn; ++i) {
            SocketAddress from;
            const auto n = read_one(near_fd, &from, near_drops_seen, up);
            if (!n) return;
            Client* c = client_for(from, now);
            if (c == nullptr) {
                up.could_not_forward(*n);
                continue;
            }
            c->last_active = now;
            // The bytes are copied out, since the next read reuses `buffer`. They are offered
            // while the line is down too, with the state passed along.
            up.offer(now, {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)}, c->id, is_down);
        }
    }

    void read_far(Client& c, LineClock::time_point now, bool is_down) {
        for (int i = 0; i < kReadsPerTurn; ++i) {
            const auto n = read_one(c.fd, nullptr, c.system_drops_seen, down);
            if (!n) return;
            // Traffic in either direction keeps a mapping alive, so a client that mostly receives
            // is not taken for the quietest.
            c.last_active = now;
            down.offer(now, {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)}, c.id, is_down);
        }
    }

    // Sends what either shaper hands over as due. The client is looked up at this point because it
    // may have been dropped while its datagram was held. A failed send is counted and not retried,
    // so one full socket cannot stall the line.
    void release(LineClock::time_point now, bool is_down) {
        while (auto d = up.take_due(now, is_down)) {
            Client* c = find_client(d->client);
            if (c == nullptr) {
                up.no_client();
            } else if (::send(c->fd, d->bytes.data(), d->bytes.size(), MSG_DONTWAIT) < 0) {
                up.send_failed();
            } else {
                // The clock is read again after the send, as `now` is older by all the sends made
                // before this one.
                up.delivered(*d, LineClock::now());
            }
        }
        // Answers leave through the near socket, so a client gets them from the same address it
        // sent to.
        while (auto d = down.take_due(now, is_down)) {
            Client* c = find_client(d->client);
            if (c == nullptr) {
                down.no_client();
            } else if (::sendto(near_fd, d->bytes.data(), d->bytes.size(), MSG_DONTWAIT, c->address.get(),
                                c->address.length) < 0) {
                down.send_failed();
            } else {
                down.delivered(*d, LineClock::now());
            }
        }
    }

    // With 0 seconds logged this is 1 s after the start. Counting from `started` and not from the
    // last turn keeps late turns from adding up to a drift.
    LineClock::time_point next_second() const { return started + std::chrono::seconds(seconds_logged + 1); }

    void publish(LineClock::time_point now) {
        std::lock_guard lock(mu);
        // A loop, as a late turn may have passed several seconds: at 3.2 s with one second logged,
        // seconds 1 and 2 are both added and the next ends at 4 s.
        while (now >= next_second()) {
            log.push_back({seconds_logged, up.take_span(), down.take_span()});
            if (log.size() > kLogSeconds) log.pop_front();
            ++seconds_logged;
        }
        published = {up.totals(), down.totals()};
        published_clients = clients.size();
    }

    // Due datagrams are released before the deadline is worked out, so the sleep depends on what
    // is still held. After the sleep the sockets are read, and the next turn releases anything
    // that became due meanwhile.
    void run() {
        set_this_thread_name("ov-test-line");
        // The kernel may otherwise let a timed wait run 50 us late. Where it
        // is allowed (root), a low real-time priority keeps the line from
        // queueing behind the busy host it measures on a loaded machine; the
        // thread only ever sleeps until its next datagram is due.
        (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        sched_param priority{};
        priority.sched_priority = 10;
        (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority);
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> fd_clients;
        while (!stopping.load()) {
            take_far();
            auto now = LineClock::now();
            release(now, update_down(now));
            publish(now);

            // The end of the current second caps the sleep, so counters and the log are published
            // on an idle line too.
            auto deadline = next_second();
            for (auto t : {up.next_due(), down.next_due(), next_schedule_change(now)})
                if (t) deadline = std::min(deadline, *t);
            fds.clear();
            fd_clients.clear();
            fds.push_back({wake[0], POLLIN, 0});
            fds.push_back({near_fd, POLLIN, 0});
            for (const auto& c : clients) {
                fds.push_back({c.fd, POLLIN, 0});
                // Entry i here belongs to fds[i + 2], after the wake pipe and the near socket. Ids
                // are stored because pointers into `clients` may not outlast a change to it.
                fd_clients.push_back(c.id);
            }
            // The deadline may already have passed, and ppoll rejects a negative timeout.
            const auto wait = std::max(LineClock::duration::zero(), deadline - now);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            // A timeout or an interrupted wait leaves nothing to read; the next turn sends what
            // has come due.
            if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) continue;

            // Time has passed in the sleep, so arrivals are stamped with the present time and meet
            // the present state of the line.
            now = LineClock::now();
            const bool is_down = update_down(now);
            if ((fds[0].revents & POLLIN) != 0) {
                char drain[64];
                // The read end is non-blocking, so this ends once the pipe is empty. A byte left
                // behind would end the next ppoll at once.
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            // The upstream sockets first: a new client on the near side may
            // take the place of one of them.
            // An error a connected socket reports (the far side not listening)
            // is taken by the read too, or it would end every wait at once.
            constexpr short kReadable = POLLIN | POLLERR;
            for (std::size_t i = 0; i < fd_clients.size(); ++i)
                if ((fds[i + 2].revents & kReadable) != 0)
                    if (Client* c = find_client(fd_clients[i])) read_far(*c, now, is_down);
            if ((fds[1].revents & kReadable) != 0) read_near(now, is_down);
        }
    }

    // The result can be ignored: if the pipe is full, bytes are already waiting that will wake the
    // thread.
    void wake_thread() const {
        const char one = 1;
        (void)!::write(wake[1], &one, 1);
    }
};

// Everything that can be refused is checked before the thread starts, and an early return lets the
// Impl destructor close what was opened. The far address may be left empty and given later through
// set_far_address; until then datagrams are counted as not forwarded.
Result<std::unique_ptr<ImpairedLine>> ImpairedLine::start(Options options) {
    std::optional<SocketAddress> far;
    if (!options.far_address.empty()) {
        OV_TRY(far, context(parse_address_and_port(options.far_address), "impaired line: far address"));
    }
    OV_TRY(auto near, context(parse_ip(options.bind_address, options.port), "impaired line: bind address"));
    for (const auto* dir : {&options.up, &options.down})
        if (dir->loss < 0 || dir->loss > 1 || dir->delay.count() < 0 || dir->jitter.count() < 0)
            return fail("impaired line: loss must lie in [0, 1] and delays may not be negative");

    auto impl = std::make_unique<Impl>(std::move(options));
    impl->far_address = far;
    OV_TRY(impl->near_fd, context(udp_socket(near.family()), "impaired line"));
    if (::bind(impl->near_fd, near.get(), near.length) != 0)
        return fail(Error::from_errno("bind " + format_address(near), errno).context("impaired line"));
    // Asks the system for the bound address, because with port 0 it picks the port itself;
    // address() and port() report this one.
    impl->near_address.length = sizeof impl->near_address.storage;
    if (::getsockname(impl->near_fd, reinterpret_cast<sockaddr*>(&impl->near_address.storage),
                      &impl->near_address.length) != 0)
        return fail(Error::from_errno("getsockname", errno).context("impaired line"));
    if (::pipe2(impl->wake, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail(Error::from_errno("pipe", errno).context("impaired line"));

    // Outages and logged seconds are counted from here, so it must be set before the thread reads
    // it.
    impl->started = LineClock::now();
    // The raw pointer stays good when the unique_ptr moves into the ImpairedLine, as the Impl
    // itself stays where it is.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    return std::unique_ptr<ImpairedLine>(new ImpairedLine(std::move(impl)));
}

ImpairedLine::ImpairedLine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ImpairedLine::~ImpairedLine() {
    // The flag goes up before the wake-up, or the thread could wake, see no stop and sleep on. The
    // join comes before `impl_` is destroyed, since the thread still uses its descriptors.
    impl_->stopping = true;
    impl_->wake_thread();
    impl_->thread.join();
}

Status ImpairedLine::set_far_address(const std::string& far_address) {
    OV_TRY(auto far, context(parse_address_and_port(far_address), "impaired line: far address"));
    {
        std::lock_guard lock(impl_->mu);
        impl_->next_far = far;
    }
    impl_->far_changed = true;
    impl_->wake_thread();
    return {};
}

std::string ImpairedLine::address() const { return format_address(impl_->near_address); }

std::uint16_t ImpairedLine::port() const {
    const auto& s = impl_->near_address.storage;
    return s.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port);
}

std::chrono::steady_clock::time_point ImpairedLine::started_at() const { return impl_->started; }

// Waking the thread makes it take up the new state and record the period now, not at its next
// deadline.
void ImpairedLine::set_down(bool down) {
    impl_->manual_down = down;
    impl_->wake_thread();
}

// Worked out from the clock and the flag, so it can be ahead of down_periods(), which waits for
// the thread's next turn.
bool ImpairedLine::down() const { return impl_->down_at(LineClock::now()); }

std::vector<ImpairedLine::DownPeriod> ImpairedLine::down_periods() const {
    std::lock_guard lock(impl_->mu);
    return impl_->periods;
}

ImpairedLine::Counters ImpairedLine::counters() const {
    std::lock_guard lock(impl_->mu);
    return impl_->published;
}

std::vector<LineSecond> ImpairedLine::per_second() const {
    std::lock_guard lock(impl_->mu);
    return {impl_->log.begin(), impl_->log.end()};
}

std::size_t ImpairedLine::clients() const {
    std::lock_guard lock(impl_->mu);
    return impl_->published_clients;
}

// The rate takes the bytes as those of one second: 1250000 bytes * 8e-6 is 10.00 Mbit/s. Queueing
// and lateness are divided by 1000 to print milliseconds.
std::string describe(const LineSecond& s) {
    auto one = [](const char* name, const LineCounters& c) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s %5llu dg %6.2f Mbit/s lost %llu full %llu down %llu fill %.1f KB %.0f ms late %.2f ms", name,
                      static_cast<unsigned long long>(c.datagrams_out), static_cast<double>(c.bytes_out) * 8e-6,
                      static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.dropped_full),
                      static_cast<unsigned long long>(c.dropped_down), static_cast<double>(c.max_buffer_bytes) / 1000,
                      static_cast<double>(c.max_queueing.count()) / 1000,
                      static_cast<double>(c.max_late.count()) / 1000);
        std::string out = text;
        // The rarer causes are summed, and shown only if there were some, to keep the usual line
        // short.
        const auto other = c.dropped_held_limit + c.dropped_by_system + c.send_failed + c.datagrams_no_client;
        if (other > 0) out += " other drops " + std::to_string(other);
        return out;
    };
    char head[16];
    std::snprintf(head, sizeof head, "%4u s  ", s.second);
    return head + one("up", s.up) + "  |  " + one("down", s.down);
}

}  // namespace ov::testing
