// The one-copy lock where the system keeps none: a folder of the user's own
// (made 0700 and checked: this user's, closed to others, not a link) in the
// user's runtime folder, or in /tmp without one. In it "instance.lock",
// whose flock the copy that runs holds for its whole life, and
// "instance.sock", the Unix socket on which it takes later launches'
// requests. The kernel drops the lock when the copy ends, however it ends,
// so a copy that crashed holds nothing back: the next launch takes the lock
// and replaces the socket left behind. Only the lock's holder binds the
// socket, so a launch that reaches the socket reaches the holder; each end
// checks that the other runs as the same user before it says a word.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/platform/shell/single_instance.h"

namespace ov::platform::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const ov::log::Target kInstanceLog{"orvendal_platform_shell"};

// A later launch's request is one short line; the copy that runs answers
// once it has taken it.
constexpr std::string_view kShowRequest = "show\n", kKeepRequest = "keep\n", kTakenAnswer = "ok\n";
constexpr std::size_t kMaxRequest = 16;
// How long the copy that runs waits for a connected launch's request; it
// serves one launch at a time.
constexpr auto kRequestWait = 2s;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::unexpected<Error> sys_fail(std::string_view what, int err = errno) { return fail(Error::from_errno(what, err)); }

// A folder that may hold the lock's folder: absolute, this user's, and
// nobody else may add or remove what is in it.
bool private_folder(const std::string& path, uid_t uid) {
    if (path.empty() || path.front() != '/') return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<fs::path> lock_folder(const InstanceOptions& options) {
    if (options.identifier.empty() || options.identifier.find('/') != std::string::npos)
        return fail("no usable application identifier for the lock's folder");
    const uid_t uid = ::geteuid();
    const fs::path folder = private_folder(options.runtime_dir, uid)
                                ? fs::path(options.runtime_dir) / options.identifier
                                : options.temp_dir / (options.identifier + "-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return sys_fail("make " + folder.string());
    // In a shared folder such as /tmp another user may have made it first,
    // or left a link in its place.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return sys_fail("look at " + folder.string());
    if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
    if (st.st_uid != uid) return fail(folder.string() + " belongs to user " + std::to_string(st.st_uid));
    if ((st.st_mode & 077) != 0) return fail(folder.string() + " is open to other users");
    return folder;
}

sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

Result<uid_t> peer_user(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return sys_fail("read the peer's user");
    return cred.uid;
}

// Whether fd turned ready for `events` (or hung up) before the deadline.
bool ready_before(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// ---- The later launch's end ----

enum class Reach { taken, not_listening, silent };

Result<Reach> hand_over(const fs::path& socket_path, const Activation& mine, Clock::time_point deadline) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return sys_fail("make a socket");
    const sockaddr_un address = address_of(socket_path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The holder does not listen yet (it is starting, or ending), or its
        // queue of launches is full.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Reach::not_listening;
        return sys_fail("connect " + socket_path.string());
    }
    OV_TRY(const uid_t owner, peer_user(fd.get()));
    if (owner != ::geteuid())
        return fail(socket_path.string() + " is served by user " + std::to_string(owner) + ", not this one");
    const std::string_view request = mine.show_window ? kShowRequest : kKeepRequest;
    // A few bytes into an empty socket: they go at once.
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return Reach::not_listening;
    std::string answer;
    while (answer.size() < kTakenAnswer.size()) {
        if (!ready_before(fd.get(), POLLIN, deadline)) return Reach::silent;
        char buffer[8];
        const ssize_t n = ::recv(fd.get(), buffer, std::min(sizeof buffer, kTakenAnswer.size() - answer.size()), 0);
        if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
        // Closed without an answer: the holder is ending; the lock is next.
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return Reach::not_listening;
    }
    if (answer != kTakenAnswer) return fail("the running copy answered " + answer);
    return Reach::taken;
}

// ---- The end of the copy that runs ----

Result<Fd> listen_at(const fs::path& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return sys_fail("make a socket");
    // Left by a copy that ended without removing it; the lock says it is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys_fail("remove the old " + path.string());
    const sockaddr_un address = address_of(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return sys_fail("bind " + path.string());
    if (::listen(fd.get(), 16) != 0) return sys_fail("listen on " + path.string());
    return fd;
}

Result<Activation> read_request(int fd) {
    const auto deadline = Clock::now() + kRequestWait;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        if (text.size() >= kMaxRequest) return fail("request too long");
        if (!ready_before(fd, POLLIN, deadline)) return fail("no request in time");
        char buffer[kMaxRequest];
        const ssize_t n = ::recv(fd, buffer, kMaxRequest - text.size(), 0);
        if (n == 0) return fail("closed before its request");
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return sys_fail("read the request");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text == kShowRequest) return Activation{.show_window = true};
    if (text == kKeepRequest) return Activation{.show_window = false};
    return fail("unknown request");
}

class UnixRunningInstance final : public RunningInstance {
public:
    UnixRunningInstance(Fd lock, Fd listener, Fd wake, fs::path socket_path)
        : lock_(std::move(lock)), listener_(std::move(listener)), wake_(std::move(wake)),
          socket_path_(std::move(socket_path)) {
        thread_ = ov::spawn_thread("ov-instance", [this] { run(); });
    }

    ~UnixRunningInstance() override {
        {
            std::lock_guard guard(mu_);
            stopping_ = true;
        }
        poke();
        thread_.join();
        // Still the lock's holder: the socket is this copy's to remove, and
        // the lock goes last.
        listener_.reset();
        ::unlink(socket_path_.c_str());
    }

    void serve(std::function<void(const Activation&)> on_activation) override {
        {
            std::lock_guard guard(mu_);
            handler_ = std::move(on_activation);
        }
        poke();
    }

private:
    void poke() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        while (true) {
            // While accepting fails the listener is left out of the poll:
            // the launch that made it readable still waits in its queue, so
            // it would stay readable and the loop would spin on the failure.
            const bool listening = !retry_at_;
            pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            const int timeout =
                listening ? -1
                          : static_cast<int>(std::max<long long>(
                                0, std::chrono::ceil<std::chrono::milliseconds>(*retry_at_ - Clock::now()).count()));
            if (::poll(fds, listening ? 2 : 1, timeout) < 0) {
                if (errno == EINTR) continue;
                kInstanceLog.error("later launches go unheard", "error", Error::from_errno("poll", errno));
                return;
            }
            if (fds[0].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
            }
            {
                std::lock_guard guard(mu_);
                if (stopping_) return;
            }
            if (listening ? fds[1].revents != 0 : Clock::now() >= *retry_at_) take_one();
            deliver();
        }
    }

    // An accept that fails for want of resources (the process's or the
    // system's descriptors, memory) fails again at once: the launch is left
    // queued and the listener rests for a while, longer each time up to a
    // second, with one line in the log for the whole spell.
    void accept_failed(int err) {
        if (!retry_at_) {
            kInstanceLog.warn("later launches wait: accepting failed", "error", Error::from_errno("accept", err));
            accept_pause_ = kFirstAcceptPause;
        } else {
            accept_pause_ = std::min<Clock::duration>(accept_pause_ * 2, kLongestAcceptPause);
        }
        retry_at_ = Clock::now() + accept_pause_;
    }

    void take_one() {
        Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!peer) {
            // Nothing left to take, or a launch that gave up before it was
            // taken: nothing is wrong with the listener, which goes back
            // into the poll (a retry time left behind, now past, would make
            // every poll return at once).
            const int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED) accept_failed(err);
            else
                heard_again();
            return;
        }
        heard_again();
        auto user = peer_user(peer.get());
        if (!user || *user != ::geteuid()) {
            kInstanceLog.warn("launch request of another user refused", "user", user ? std::to_string(*user) : "unknown");
            return;
        }
        auto request = read_request(peer.get());
        if (!request) {
            kInstanceLog.debug("launch request dropped", "error", request.error());
            return;
        }
        [[maybe_unused]] const ssize_t n = ::send(peer.get(), kTakenAnswer.data(), kTakenAnswer.size(), MSG_NOSIGNAL);
        std::lock_guard guard(mu_);
        // Launches waiting for the copy to be ready make one: to be shown
        // wins over to be left as it is.
        pending_ = Activation{.show_window = request->show_window || (pending_ && pending_->show_window)};
    }

    void heard_again() {
        if (!retry_at_) return;
        kInstanceLog.info("later launches are heard again");
        retry_at_.reset();
    }

    void deliver() {
        std::function<void(const Activation&)> handler;
        Activation activation;
        {
            std::lock_guard guard(mu_);
            if (!handler_ || !pending_) return;
            handler = handler_;
            activation = *std::exchange(pending_, std::nullopt);
        }
        handler(activation);
    }

    static constexpr Clock::duration kFirstAcceptPause = 50ms, kLongestAcceptPause = 1s;

    Fd lock_;  // held, never read: the flock lasts as long as it is open
    Fd listener_;
    Fd wake_;
    fs::path socket_path_;
    std::mutex mu_;
    bool stopping_ = false;                              // guarded by mu_
    std::function<void(const Activation&)> handler_;     // guarded by mu_
    std::optional<Activation> pending_;                  // guarded by mu_
    // The thread's own: set while accepting fails, to when it is tried again.
    std::optional<Clock::time_point> retry_at_;
    Clock::duration accept_pause_{};
    std::thread thread_;
};

}  // namespace

Result<InstanceClaim> claim_single_instance(const InstanceOptions& options, const Activation& mine) {
    OV_TRY(fs::path folder, lock_folder(options));
    const fs::path lock_path = folder / "instance.lock", socket_path = folder / "instance.sock";
    if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
        return fail("the socket path " + socket_path.string() + " is too long");
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return sys_fail("open " + lock_path.string());
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail(lock_path.string() + " is not a file of this user");

    const auto deadline = Clock::now() + options.answer_wait;
    auto pause = 10ms;
    while (true) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            OV_TRY(Fd listener, listen_at(socket_path));
            Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake) return sys_fail("make an event descriptor");
            InstanceClaim claim;
            claim.outcome = InstanceClaim::Outcome::this_copy_runs;
            claim.running = std::make_unique<UnixRunningInstance>(std::move(lock), std::move(listener), std::move(wake),
                                                                  socket_path);
            claim.folder = folder;
            return claim;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return sys_fail("lock " + lock_path.string());
        OV_TRY(const Reach reach, hand_over(socket_path, mine, deadline));
        if (reach != Reach::not_listening || Clock::now() >= deadline) {
            InstanceClaim claim;
            claim.outcome = reach == Reach::taken ? InstanceClaim::Outcome::handed_over
                                                  : InstanceClaim::Outcome::running_copy_silent;
            claim.folder = folder;
            return claim;
        }
        // The holder is starting or ending: the socket, or the lock, is free soon.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
        pause = std::min(pause * 2, 100ms);
    }
}

}  // namespace ov::platform::shell
