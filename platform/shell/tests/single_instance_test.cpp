// The one-copy lock: a later launch reaches the copy that runs and hands it
// its request; what a copy that ended leaves behind holds nobody back; a
// copy at its descriptor limit waits quietly; a folder or a socket that is
// not this user's own is never used.
#include "ov/platform/shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ov/base/log.h"
#include "ov/testing/fixtures.h"

namespace ov::platform::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = InstanceClaim::Outcome;

constexpr Activation kShow{.show_window = true}, kKeep{.show_window = false};

// What the copy that runs heard, as it heard it.
struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Activation> activations;

    std::function<void(const Activation&)> handler() {
        return [this](const Activation& a) {
            std::lock_guard lock(mu);
            activations.push_back(a);
            cv.notify_all();
        };
    }
    std::vector<Activation> wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 20s, [&] { return activations.size() >= n; });
        return activations;
    }
};

struct Account {
    ov::testing::TempDir runtime;  // made 0700, as a runtime folder is
    ov::testing::TempDir temp;
    InstanceOptions options(std::chrono::milliseconds wait = 20s) const {
        return {.identifier = "com.example.app", .runtime_dir = runtime.path().string(), .temp_dir = temp.path(),
                .answer_wait = wait};
    }
    fs::path folder() const { return runtime.path() / "com.example.app"; }
};

sockaddr_un unix_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

int bind_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unix_address(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

TEST(SingleInstance, ALaterLaunchHandsItsRequestToTheCopyThatRuns) {
    Account account;
    auto first = claim_single_instance(account.options(), kShow);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(first->outcome, Outcome::this_copy_runs);
    EXPECT_EQ(first->folder, account.folder());
    Heard heard;
    first->running->serve(heard.handler());
    for (const Activation& asked : {kShow, kKeep}) {
        SCOPED_TRACE(asked.show_window);
        const std::size_t before = heard.wait_for(0).size();
        auto later = claim_single_instance(account.options(), asked);
        ASSERT_TRUE(later) << later.error().to_string();
        EXPECT_EQ(later->outcome, Outcome::handed_over);
        EXPECT_FALSE(later->running);
        auto got = heard.wait_for(before + 1);
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back(), asked);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(account.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is the user's alone";
}

// Launches while the copy is still starting wait in its queue and are
// answered; it hears them once it serves, as one request.
TEST(SingleInstance, LaunchesBeforeTheCopyServesReachItOnceItDoes) {
    Account account;
    auto first = claim_single_instance(account.options(), kShow);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->outcome, Outcome::this_copy_runs);
    for (const Activation& asked : {kKeep, kShow, kKeep}) {
        auto later = claim_single_instance(account.options(), asked);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->outcome, Outcome::handed_over);
    }
    Heard heard;
    first->running->serve(heard.handler());
    EXPECT_EQ(heard.wait_for(1), std::vector<Activation>{kShow});
}

TEST(SingleInstance, LaunchesAtTheSameMomentMakeOneCopy) {
    Account account;
    constexpr int kLaunches = 6;
    std::latch start(kLaunches);
    std::vector<std::future<Result<InstanceClaim>>> claims;
    for (int i = 0; i < kLaunches; ++i)
        claims.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            return claim_single_instance(account.options(), kKeep);
        }));
    std::vector<InstanceClaim> outcomes;
    for (auto& c : claims) {
        auto claim = c.get();
        ASSERT_TRUE(claim) << claim.error().to_string();
        outcomes.push_back(std::move(*claim));
    }
    const auto runs = std::count_if(outcomes.begin(), outcomes.end(),
                                    [](const InstanceClaim& c) { return c.outcome == Outcome::this_copy_runs; });
    const auto handed = std::count_if(outcomes.begin(), outcomes.end(),
                                      [](const InstanceClaim& c) { return c.outcome == Outcome::handed_over; });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(handed, kLaunches - 1);
}

// However a copy ended, its lock is gone with it; the socket it may leave
// is replaced by the next copy, which later launches then reach.
TEST(SingleInstance, WhatACopyThatEndedLeftHoldsNobodyBack) {
    struct Case {
        const char* name;
        std::function<void(const Account&)> leave;
    } cases[] = {
        {"a copy that ended", [](const Account& a) {
             auto claim = claim_single_instance(a.options(), kShow);
             ASSERT_TRUE(claim);
             ASSERT_EQ(claim->outcome, Outcome::this_copy_runs);
         }},
        {"a copy that crashed: lock file and a socket nobody listens on", [](const Account& a) {
             ASSERT_EQ(::mkdir(a.folder().c_str(), 0700), 0);
             ::close(::open((a.folder() / "instance.lock").c_str(), O_CREAT | O_WRONLY, 0600));
             ::close(bind_socket(a.folder() / "instance.sock"));
             ASSERT_TRUE(fs::exists(a.folder() / "instance.sock"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Account account;
        c.leave(account);
        auto next = claim_single_instance(account.options(2s), kShow);
        ASSERT_TRUE(next) << next.error().to_string();
        ASSERT_EQ(next->outcome, Outcome::this_copy_runs);
        Heard heard;
        next->running->serve(heard.handler());
        auto later = claim_single_instance(account.options(), kShow);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->outcome, Outcome::handed_over);
        EXPECT_EQ(heard.wait_for(1).size(), 1u);
    }
}

// The lock's holder may have taken it a moment ago and not listen yet, or
// be ending: the launch waits for either.
TEST(SingleInstance, AHolderThatIsStartingOrEndingIsWaitedFor) {
    for (bool holder_answers : {true, false}) {
        SCOPED_TRACE(holder_answers ? "the holder starts listening" : "the holder lets the lock go");
        Account account;
        ASSERT_EQ(::mkdir(account.folder().c_str(), 0700), 0);
        const int lock = ::open((account.folder() / "instance.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        auto claim = std::async(std::launch::async, [&] { return claim_single_instance(account.options(), kShow); });
        // The launch has looked: nothing listens yet.
        EXPECT_EQ(claim.wait_for(200ms), std::future_status::timeout);
        if (holder_answers) {
            const int listener = bind_socket(account.folder() / "instance.sock");
            ASSERT_EQ(::listen(listener, 4), 0);
            const int peer = ::accept(listener, nullptr, nullptr);
            char request[16] = {};
            ASSERT_EQ(::recv(peer, request, sizeof request, 0), 5);
            EXPECT_STREQ(request, "show\n");
            ASSERT_EQ(::send(peer, "ok\n", 3, MSG_NOSIGNAL), 3);
            auto result = claim.get();
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->outcome, Outcome::handed_over);
            ::close(peer);
            ::close(listener);
        } else {
            ::close(lock);
            auto result = claim.get();
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->outcome, Outcome::this_copy_runs);
        }
        if (holder_answers) ::close(lock);
    }
}

TEST(SingleInstance, AHolderThatNeverAnswersIsReportedAsSilent) {
    Account account;
    ASSERT_EQ(::mkdir(account.folder().c_str(), 0700), 0);
    const int lock = ::open((account.folder() / "instance.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int listener = bind_socket(account.folder() / "instance.sock");
    ASSERT_EQ(::listen(listener, 4), 0);  // a stopped copy: its queue takes the launch, nobody reads
    auto claim = claim_single_instance(account.options(300ms), kShow);
    ASSERT_TRUE(claim) << claim.error().to_string();
    EXPECT_EQ(claim->outcome, Outcome::running_copy_silent);
    EXPECT_FALSE(claim->running);
    ::close(listener);
    ::close(lock);
}

// A runtime folder that is not an absolute folder of this user alone is
// passed over for one of the user's own in the temporary folder.
TEST(SingleInstance, WithoutAUsableRuntimeFolderTheLockGoesToTheTemporaryFolder) {
    Account account;
    const fs::path shared = account.runtime.path() / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    for (const std::string& runtime : {std::string(), std::string("relative/run"), shared.string(),
                                       (account.runtime.path() / "missing").string()}) {
        SCOPED_TRACE(runtime);
        auto options = account.options();
        options.runtime_dir = runtime;
        auto claim = claim_single_instance(options, kShow);
        ASSERT_TRUE(claim) << claim.error().to_string();
        EXPECT_EQ(claim->outcome, Outcome::this_copy_runs);
        EXPECT_EQ(claim->folder, account.temp.path() / ("com.example.app-" + std::to_string(::geteuid())));
    }
}

// In a shared temporary folder another user may have made the folder
// first, or left a link or a file in its place: it is not used.
TEST(SingleInstance, AFolderThatIsNotTheUsersOwnIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& elsewhere)> make;
        bool root_only;
    } cases[] = {
        {"open to others", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkdir(f.c_str(), 0755), 0); }, false},
        {"a link", [](const fs::path& f, const fs::path& e) { ASSERT_EQ(::symlink(e.c_str(), f.c_str()), 0); }, false},
        {"a file", [](const fs::path& f, const fs::path&) { ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600)); }, false},
        {"another user's", [](const fs::path& f, const fs::path&) {
             ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && ::geteuid() != 0) continue;
        Account account;
        auto options = account.options();
        options.runtime_dir.clear();
        const fs::path folder = account.temp.path() / ("com.example.app-" + std::to_string(::geteuid()));
        const fs::path elsewhere = account.runtime.path() / "elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        c.make(folder, elsewhere);
        auto claim = claim_single_instance(options, kShow);
        ASSERT_FALSE(claim) << "used " << claim->folder;
        EXPECT_NE(claim.error().to_string().find(folder.string()), std::string::npos) << claim.error().to_string();
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was put where the link points";
    }
}

// The kernel's id of this process's thread of the given name, or -1 when
// none has that name within the time given; a new thread names itself once
// it runs.
pid_t thread_named(const std::string& name, std::chrono::seconds within = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string line;
            if (std::getline(comm, line) && line == name) return static_cast<pid_t>(std::stol(entry.path().filename()));
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

// CPU time (user and system, in clock ticks) of a thread, read again from a
// stat file opened beforehand: reading it needs no new descriptor.
long cpu_ticks(int stat_fd) {
    char buffer[1024];
    const ssize_t n = ::pread(stat_fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return -1;
    buffer[n] = '\0';
    // Fields after the name, which is in parentheses and may hold spaces:
    // state is the 3rd field, utime the 14th and stime the 15th.
    const char* rest = std::strrchr(buffer, ')');
    if (rest == nullptr) return -1;
    std::istringstream fields(rest + 2);
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// The CPU time a thread spends over about a second, and that second as
// measured, in milliseconds; cpu_ms is -1 when its stat file (opened
// beforehand, for cpu_ticks) could not be read.
struct Spent {
    long cpu_ms;
    long window_ms;
};
Spent cpu_over_a_second(int stat_fd) {
    const long before = cpu_ticks(stat_fd);
    const auto window_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const long after = cpu_ticks(stat_fd);
    const auto window = std::chrono::steady_clock::now() - window_start;
    return {before < 0 || after < 0 ? -1 : (after - before) * 1000 / ::sysconf(_SC_CLK_TCK),
            static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count())};
}

// The copy that runs, claimed in `account` and serving `heard`, and the stat
// file of its serving thread opened in `stat_fd` (for cpu_ticks).
void serve_and_watch(const Account& account, Heard& heard, std::optional<InstanceClaim>& copy, int& stat_fd) {
    auto claimed = claim_single_instance(account.options(), kShow);
    ASSERT_TRUE(claimed) << claimed.error().to_string();
    ASSERT_EQ(claimed->outcome, Outcome::this_copy_runs);
    copy = std::move(*claimed);
    copy->running->serve(heard.handler());
    const pid_t thread = thread_named("ov-instance");
    ASSERT_GT(thread, 0);
    stat_fd = ::open(("/proc/self/task/" + std::to_string(thread) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(stat_fd, 0);
}

// The process's descriptor limit lowered to what is open now, until the end
// of the scope, so that the next descriptor anyone asks for is refused.
class NoMoreDescriptors {
public:
    NoMoreDescriptors() {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        EXPECT_LT(::dup(0), 0) << "a descriptor could still be had";
    }
    ~NoMoreDescriptors() { restore(); }
    void restore() {
        if (!restored_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        restored_ = true;
    }

private:
    rlimit saved_{};
    bool restored_ = false;
};

// At its descriptor limit the copy that runs cannot take a launch, which
// stays queued and keeps the socket readable: it rests rather than trying
// again at once, and the launch is answered once descriptors are free.
TEST(SingleInstance, ACopyThatCannotTakeALaunchStaysQuietAndAnswersItLater) {
    Account account;
    Heard heard;
    std::optional<InstanceClaim> first;
    int stat_fd = -1;
    ASSERT_NO_FATAL_FAILURE(serve_and_watch(account, heard, first, stat_fd));
    const int launch = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(launch, 0);
    sockaddr_un address = unix_address(account.folder() / "instance.sock");

    NoMoreDescriptors limit;
    ASSERT_EQ(::connect(launch, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::send(launch, "keep\n", 5, MSG_NOSIGNAL), 5);
    const Spent spent = cpu_over_a_second(stat_fd);
    limit.restore();
    // A tick is 10 ms: a thread that tried again at once would take most
    // of a core, even on a busy machine.
    ASSERT_GE(spent.cpu_ms, 0);
    EXPECT_LE(spent.cpu_ms, spent.window_ms / 10)
        << spent.cpu_ms << " ms of CPU in " << spent.window_ms << " ms";

    pollfd answered{launch, POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 20'000), 1) << "the queued launch was never answered";
    char answer[4] = {};
    EXPECT_EQ(::recv(launch, answer, sizeof answer - 1, 0), 3);
    EXPECT_STREQ(answer, "ok\n");
    auto later = claim_single_instance(account.options(), kShow);
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_EQ(later->outcome, Outcome::handed_over);
    EXPECT_GE(heard.wait_for(2).size(), 2u);
    ::close(launch);
    ::close(stat_fd);
}

// The listening socket of this process bound at `path`, or -1.
int listener_at(const fs::path& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un bound{};
        socklen_t size = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 || bound.sun_family != AF_UNIX)
            continue;
        int listening = 0;
        socklen_t flag_size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && listening != 0 &&
            path == bound.sun_path)
            return fd;
    }
    return -1;
}

// The launch that a resting copy (at its descriptor limit) could not take
// goes away before the copy tries again, here because this test takes it
// off the copy's listener: finding nothing to take, the copy listens again
// and rests, rather than trying again and again at once, and the next
// launch reaches it.
TEST(SingleInstance, ALaunchGoneBeforeTheRetryLeavesTheCopyListeningAndQuiet) {
    Account account;
    Heard heard;
    std::optional<InstanceClaim> first;
    int stat_fd = -1;
    ASSERT_NO_FATAL_FAILURE(serve_and_watch(account, heard, first, stat_fd));
    const int listener = listener_at(account.folder() / "instance.sock");
    ASSERT_GE(listener, 0);
    sockaddr_un address = unix_address(account.folder() / "instance.sock");
    ov::log::Capture logs;

    // The copy may win the race for the one descriptor let go and take the
    // launch itself; then another launch tries.
    int taken = -1;
    for (int attempt = 0; attempt < 5 && taken < 0; ++attempt) {
        const int launch = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(launch, 0);
        int spare = ::dup(0);  // the descriptor this test takes the launch with
        ASSERT_GE(spare, 0);
        const auto failures = logs.count("later launches wait: accepting failed");
        {
            NoMoreDescriptors limit;
            ASSERT_EQ(::connect(launch, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
                << std::strerror(errno);
            ASSERT_EQ(::send(launch, "keep\n", 5, MSG_NOSIGNAL), 5);
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (logs.count("later launches wait: accepting failed") == failures &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            ASSERT_GT(logs.count("later launches wait: accepting failed"), failures)
                << "the copy never rested";
            ::close(spare);
            taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        ::close(launch);
    }
    ASSERT_GE(taken, 0) << "the copy took every launch first";

    const Spent spent = cpu_over_a_second(stat_fd);
    ASSERT_GE(spent.cpu_ms, 0);
    EXPECT_LE(spent.cpu_ms, spent.window_ms / 10)
        << spent.cpu_ms << " ms of CPU in " << spent.window_ms << " ms";

    const auto heard_before = heard.wait_for(0).size();
    auto later = claim_single_instance(account.options(), kShow);
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_EQ(later->outcome, Outcome::handed_over);
    EXPECT_GE(heard.wait_for(heard_before + 1).size(), heard_before + 1);
    ::close(taken);
    ::close(stat_fd);
}

// A copy of another user (here: a socket whose listener runs as nobody, in
// the user's folder, behind the held lock) is never told anything.
TEST(SingleInstance, ASocketServedByAnotherUserIsNeverSpokenTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to run a listener as another user";
    Account account;
    ASSERT_EQ(::mkdir(account.folder().c_str(), 0700), 0);
    const fs::path lock_path = account.folder() / "instance.lock", socket_path = account.folder() / "instance.sock";
    sockaddr_un address = unix_address(socket_path);
    int ready[2], release[2], received[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(received, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the test process has threads.
        ::close(ready[0]);
        ::close(release[1]);
        ::close(received[0]);
        const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0600);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || fd < 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
            ::_exit(2);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        // Until the test has claimed, or has gone.
        if (::read(release[0], &byte, 1) < 0) ::_exit(4);
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        char request[16];
        const ssize_t n = peer < 0 ? -2 : ::recv(peer, request, sizeof request, MSG_DONTWAIT);
        const int got = n > 0 ? static_cast<int>(n) : 0;
        if (::write(received[1], &got, sizeof got) != sizeof got) ::_exit(5);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    ::close(received[1]);
    // Whatever the test finds, the listener is let go and waited for.
    struct Release {
        int fd;
        pid_t child;
        ~Release() {
            if (fd >= 0) ::close(fd);
            ::waitpid(child, nullptr, 0);
        }
    } let_go{release[1], child};
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the listener of another user is up";
    auto claim = claim_single_instance(account.options(2s), kShow);
    ASSERT_FALSE(claim) << "reached the copy of another user";
    EXPECT_NE(claim.error().to_string().find("is served by user 65534"), std::string::npos) << claim.error().to_string();
    ::close(let_go.fd);
    let_go.fd = -1;
    int got = -1;
    ASSERT_EQ(::read(received[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got, 0) << "bytes the other user's copy received";
    ::close(ready[0]);
    ::close(received[0]);
}

}  // namespace
}  // namespace ov::platform::shell
