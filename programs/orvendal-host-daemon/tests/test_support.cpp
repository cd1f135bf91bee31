/*
 * Supplies what the daemon's tests run on: a console and a machine with settable answers, a
 * threaded runtime, a ready environment, and clients that speak to the daemon's sockets. Tasks are
 * spawned through the runtime, whose stop aborts and joins them while its threads still run; the
 * environments stop it in their destructors, before their members go. A client sends and reads
 * frames made of a four-byte length and a body. To connect as another user a child is forked,
 * which changes its ids first, as the kernel records a peer's credentials when it connects.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ov/host_daemon/daemon.h"

namespace ov::host_daemon::testing {

std::optional<uid_t> SwitchableConsole::active_uid() const {
    std::lock_guard lock(mu_);
    return uid_;
}

// Keeps a callback registered for as long as it lives. It refers back to the console, which must
// therefore outlive it.
class SwitchableConsole::Subscription final : public platform::console::ChangeSubscription {
public:
    Subscription(const SwitchableConsole& console, std::uint64_t id) : console_(console), id_(id) {}
    ~Subscription() override {
        // Waits for a set that is running its callbacks, so once the destructor returns the
        // callback is neither running nor able to start.
        std::lock_guard lock(console_.mu_);
        console_.subscribers_.erase(id_);
    }

private:
    const SwitchableConsole& console_;
    std::uint64_t id_;
};

std::unique_ptr<platform::console::ChangeSubscription> SwitchableConsole::on_change(
    std::function<void()> changed) const {
    std::lock_guard lock(mu_);
    // Ids count upwards and are not handed out again, so dropping an old subscription cannot
    // remove a newer one.
    const auto id = next_id_++;
    subscribers_.emplace(id, std::move(changed));
    return std::make_unique<Subscription>(*this, id);
}

// The callbacks run under the lock, so that none runs once its
// subscription is gone.
void SwitchableConsole::set(std::optional<uid_t> uid) {
    std::lock_guard lock(mu_);
    uid_ = uid;
    // The callbacks run on the caller's thread with mu_ held. One that dropped its own
    // subscription would erase the entry this loop stands on.
    for (auto& [id, changed] : subscribers_) changed();
}

// Changes the user without calling the subscribers, so the change shows only to code that asks
// again.
void SwitchableConsole::set_unreported(std::optional<uid_t> uid) {
    std::lock_guard lock(mu_);
    uid_ = uid;
}

Result<std::string> FakeMachine::hardware_uuid() const { return uuid; }
std::string_view FakeMachine::hardware_uuid_source() const { return "test-uuid reader"; }
std::optional<std::string> FakeMachine::computer_name() const { return name; }
// A name not in vars reads as unset, while one stored with an empty value reads as set.
std::optional<std::string> FakeMachine::env(std::string_view key) const {
    auto it = vars.find(std::string(key));
    if (it == vars.end()) return std::nullopt;
    return it->second;
}
std::optional<std::filesystem::path> FakeMachine::user_database_home() const { return std::nullopt; }

// A file that cannot be opened reads as an empty string, so a test that expects empty text must
// check separately that the file exists.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // when the function returns.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.starts_with("state.json.unreadable-") || name.starts_with("state.json.untrusted-"))
            out.push_back(e.path());
    }
    // Directory order is unspecified; sorting lets a test compare two results directly.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<ov::log::Line> lines_with(const ov::log::Capture& logs, std::string_view message) {
    std::vector<ov::log::Line> out;
    // The whole message must match; what varies, such as paths, is in the line's fields.
    for (auto& l : logs.lines())
        if (l.message == message) out.push_back(std::move(l));
    return out;
}

// Binds without listening: that is enough to put a socket file at the path, which open then
// refuses.
LocalSocket::LocalSocket(const std::filesystem::path& path)
    : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
}

// Closing does not remove the socket file, which stays until its folder is cleared.
LocalSocket::~LocalSocket() { ::close(fd_); }

// The guard counts as work, so run does not return while nothing is queued. Without it the threads
// could end before the first task is spawned.
Runtime::Runtime(int threads) : io_(std::make_unique<asio::io_context>()), guard_(io_->get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
}

Runtime::~Runtime() { stop(); }

// The order matters: aborted tasks need the running loop to wind down, so they are ended first;
// then the loop is stopped, and clearing threads_ joins them. A second call finds no threads and
// returns. Calling it from one of those threads would make it wait for itself.
void Runtime::stop() {
    if (threads_.empty()) return;
    end_tasks();
    guard_.reset();
    io_->stop();
    threads_.clear();
}

// This is the context's own executor and not a strand, so with several threads, work from
// different tasks can run at the same time.
asio::any_io_executor Runtime::executor() { return io_->get_executor(); }

async::TaskHandle Runtime::spawn(asio::awaitable<void> task) {
    auto handle = async::spawn(executor(), std::move(task));
    std::lock_guard lock(mu_);
    // A handle is kept here too, so that stop can end a task whose test has dropped its own.
    tasks_.push_back(handle);
    return handle;
}

void Runtime::end_tasks() {
    std::vector<async::TaskHandle> tasks;
    {
        std::lock_guard lock(mu_);
        // The list is taken out under the lock and worked on without it, so mu_ is not held during
        // a wait of up to 20 s.
        tasks.swap(tasks_);
    }
    for (const auto& t : tasks) t.abort();
    // Shared with the completion handler, which may still run after the wait below has given up
    // and this function has returned.
    auto joined = std::make_shared<std::promise<void>>();
    auto ended = joined->get_future();
    asio::co_spawn(*io_, join_all(std::move(tasks)), [joined](std::exception_ptr) { joined->set_value(); });
    if (ended.wait_for(20s) != std::future_status::ready)
        ADD_FAILURE() << "a test task did not end within 20 s of its abort";
}

// Takes the handles by value so that the coroutine owns them across its suspensions. Joining one
// after another is enough, as the aborts have been sent before.
asio::awaitable<void> Runtime::join_all(std::vector<async::TaskHandle> tasks) {
    for (const auto& t : tasks) co_await t.join();
}

TestEnv::TestEnv(int threads) : rt(threads) {}
// Stopped in the body, while the other members still exist, because running tasks may be using
// them.
TestEnv::~TestEnv() { rt.stop(); }

Periods TestEnv::short_periods() {
    // Fields that are not set here keep the defaults of Periods.
    Periods p;
    p.heartbeat = 200ms;
    p.idle_wait = 300ms;
    p.supersede_retry = 100ms;
    p.hello_timeout = 500ms;
    p.agent_watch = 50ms;
    p.retry_first_delay = 100ms;
    p.retry_max_delay = 400ms;
    p.conductor_request = 3000ms;
    p.install_exchange = 3000ms;
    return p;
}

namespace {
// Holds env and access by reference across suspensions, so both must live until the task has
// ended.
asio::awaitable<void> daemon_task(DaemonEnv& env, PeerAccess& access, imp::SessionRun run) {
    auto ended = co_await imp::run(env, access, std::move(run));
    (void)ended;  // a bind failure shows as sockets that never listen
}
}  // namespace

WholeDaemon::WholeDaemon() = default;
WholeDaemon::~WholeDaemon() {
    // The daemon task refers to access and t.env; ending it here, before any member is destroyed,
    // keeps those references valid.
    t.rt.stop();
}

void WholeDaemon::start(imp::SessionRun run) {
    // This only starts the task. The sockets may not be bound yet on return, so a test has to wait
    // for them.
    task = t.rt.spawn(daemon_task(t.env, access, std::move(run)));
}

std::filesystem::path TestEnv::state_path() const { return dir.path() / "state.json"; }
void TestEnv::write_state(std::string_view text) const { write_text(state_path(), text); }
// Goes through the store, so it has the effects of a load, such as moving an unusable file aside.
// A failure marks the test as failed and gives an empty state, so the caller can go on.
DaemonState TestEnv::state() const {
    auto s = store.load();
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    return s ? *s : DaemonState{};
}

Client::Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // A refused connection is recorded and not reported as a failure, since the caller may be
    // testing for it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // With a limit of 5 s on receiving, a silent daemon makes a read fail instead of hanging the
    // test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Takes over a descriptor that is already connected; the destructor closes it.
Client::Client(Adopt, int fd) : fd_(fd), connected_(true) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

// The length goes first, high byte first, and does not count itself: a body of 300 bytes starts
// with 00 00 01 2C.
std::string Client::frame(std::string_view body) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + std::string(body);
}

void Client::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error here, where SIGPIPE would end the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Closes one direction only: the daemon sees the end of input, while its answers can still be
// read.
void Client::shut_write() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> Client::read_frame() {
    unsigned char head[4];
    if (!read_exact(head, 4)) return std::nullopt;
    const std::uint32_t n = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 |
                            std::uint32_t{head[2]} << 8 | head[3];
    std::string body(n, '\0');
    // A zero length is a valid frame with an empty body. No value means end of stream, an error or
    // the timeout, without telling them apart.
    if (n && !read_exact(body.data(), n)) return std::nullopt;
    return body;
}

bool Client::at_eof() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    // Running into the 5 s limit gives false, and so does a byte that arrives, which is then
    // consumed. A reset counts as the end because Linux reports one when the peer closes with
    // unread data.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool Client::read_exact(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n) {
        ssize_t got = ::recv(fd_, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Polls without waiting and reads nothing, so frames still queued stay there for later reads.
bool shut_by_daemon(const Client& c) {
    pollfd p{c.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Skips other events until a status comes. The 5 s limit applies to each read and not to the whole
// search.
std::optional<host_ipc::UiEvent::CodeSessionStatus> next_status(Client& c) {
    for (;;) {
        auto e = c.read<host_ipc::UiEvent>();
        if (!e) return std::nullopt;
        if (auto* s = std::get_if<host_ipc::UiEvent::CodeSessionStatus>(&e->variant())) return *s;
    }
}

// Gives 0 if the daemon closed the connection unanswered, 1 if it sent anything back, and -1 if
// the attempt itself failed, for instance at changing user or connecting.
int knock_as(uid_t uid, const std::filesystem::path& path, const std::string& hello_frame) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    // The child changes group before user, as it would lack the right afterwards. It leaves
    // through _exit so as not to run the exit handlers it shares with the parent.
    if (pid == 0) {
        // Only system calls from here on: the parent has threads.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)::send(fd, hello_frame.data(), hello_frame.size(), MSG_NOSIGNAL);
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::_exit(n > 0 ? 1 : (n == 0 || errno == ECONNRESET ? 0 : 5));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    // Exit codes 3 to 5 are the child's own failures; turned into -1, they cannot pass for an
    // answer of the daemon.
    return code <= 1 ? code : -1;
}

// Forks a child that connects count times as uid, closing each connection at once or holding all
// of them. It then writes one byte to the pipe and sleeps until the destructor kills it.
std::unique_ptr<Flood> Flood::start(uid_t uid, const std::filesystem::path& path, std::size_t count, Mode mode) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return nullptr;
    const bool hold = mode == Mode::hold_open;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(done[0]);
        ::close(done[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Only system calls from here on: the parent has threads.
        ::close(done[0]);
        // Holding the connections takes a descriptor each, so the limit is raised to count + 64,
        // or 1064 for 1000. This comes before the change of user, because raising the hard limit
        // needs privilege.
        if (hold) {
            rlimit files{};
            const rlim_t need = count + 64;
            if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < need) {
                files.rlim_cur = need;
                if (files.rlim_max < need) files.rlim_max = need;
                if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(6);
            }
        }
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0) ::_exit(5);
            // Blocks while the daemon's listen queue is full.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
            if (!hold) ::close(fd);
        }
        const char ok = 1;
        if (::write(done[1], &ok, 1) != 1) ::_exit(7);
        // Staying alive is what keeps held connections open, since they close with the process.
        for (;;) ::pause();  // until ended by the parent
    }
    ::close(done[1]);
    // The parent has closed its copy of the write end, so a child that dies early shows as end of
    // file in connected and not as a full wait.
    return std::unique_ptr<Flood>(new Flood(pid, done[0]));
}

// Consumes the child's single byte, so it can give true once; a later call would wait out the
// limit and give false.
bool Flood::connected(std::chrono::seconds limit) {
    pollfd p{done_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return false;
    char ok = 0;
    return ::read(done_fd_, &ok, 1) == 1 && ok == 1;
}

// The kill has to come before the wait, as the child does not end by itself. Once it is reaped,
// the connections it held are closed.
Flood::~Flood() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(done_fd_);
}

// The child connects as uid and hands the open descriptor back over a socket pair. The test keeps
// its own user, yet the daemon sees the child's credentials on that connection.
std::unique_ptr<Client> Client::as_user(uid_t uid, const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Only system calls from here on: the parent has threads.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        // On a stream socket a descriptor must travel with at least one byte of ordinary data.
        char byte = 'c';
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN is header plus data, while the buffer's CMSG_SPACE adds padding: 20 against 24
        // bytes for an int on 64-bit Linux.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        ::_exit(::sendmsg(pair[1], &msg, MSG_NOSIGNAL) == 1 ? 0 : 5);
    }
    ::close(pair[1]);
    // With the parent's copy of pair[1] closed, a child that exits without sending makes recvmsg
    // return 0 instead of blocking.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    int fd = -1;
    if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
        if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    ::close(pair[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // fd is still -1 if any step failed, in the child or here, and the caller gets null.
    if (fd < 0) return nullptr;
    return std::unique_ptr<Client>(new Client(Adopt{}, fd));
}

}  // namespace ov::host_daemon::testing
