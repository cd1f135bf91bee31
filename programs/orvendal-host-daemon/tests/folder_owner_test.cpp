// The daemon's folders: the system folder (credential, install token,
// sockets) and run/ (the sockets) are used only when no other user could
// have put anything there, and the folders the daemon makes itself are
// writable by no one else whatever the umask.
#include <sys/stat.h>

#include "ov/base/log.h"
#include "ov/host_daemon/daemon.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using namespace testing;

mode_t folder_mode(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the umask for its lifetime.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

TEST(DaemonFolders, ASystemFolderOthersCouldWriteStopsTheStartAndNothingInItIsUsed) {
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {
        {"another user's", 54321, 0755},
        {"world-writable", 0, 0777},
        {"group-writable", 0, 0775},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv t;
        PeerAccess access(t.console);
        t.conductor.on("POST", "/api/v1/devices/self/heartbeat", Reply::with_status(200, "{}"));
        t.conductor.on("POST", "/api/v1/install/exchange", Reply::with_status(200, kExchangeAnswer));
        // A state and an install file that would be used in a folder of the
        // daemon's own.
        t.write_state(R"({"device_credential": "PLANTED", "conductor_url": ")" + t.conductor.url() + R"("})");
        write_text(t.dir.path() / "install.json", R"({"install_token":"TOK"})");
        ASSERT_EQ(::chown(t.dir.path().c_str(), c.owner, c.owner), 0) << "the tests run as root";
        ASSERT_EQ(::chmod(t.dir.path().c_str(), c.mode), 0);

        auto ended = t.rt.run(imp::run(t.env, access, imp::unbrokered_session()));
        ASSERT_FALSE(ended.has_value());
        char expected[256];
        std::snprintf(expected, sizeof expected, "system folder %s is owned by uid %u with mode %04o; ",
                      t.dir.path().c_str(), static_cast<unsigned>(c.owner), static_cast<unsigned>(c.mode));
        EXPECT_TRUE(ended.error().to_string().starts_with(expected)) << ended.error().to_string();
        EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "run"));
        EXPECT_TRUE(t.conductor.requests().empty());
        EXPECT_EQ(folder_mode(t.dir.path()), c.mode) << "not repaired";
    }
}

TEST(DaemonFolders, ARunFolderOfAnotherUserIsRefusedAndOneOfRootIsMadeTheDaemons) {
    TestEnv t;
    PeerAccess access(t.console);
    const auto run = t.dir.path() / "run";
    std::filesystem::create_directory(run);
    ASSERT_EQ(::chown(run.c_str(), 54321, 54321), 0) << "the tests run as root";
    auto ended = t.rt.run(imp::run(t.env, access, imp::unbrokered_session()));
    ASSERT_FALSE(ended.has_value());
    const auto ui = (run / "ui.sock").string();
    EXPECT_EQ(ended.error().to_string(),
              "bind ui socket " + ui + ": run folder " + run.string() +
                  " is owned by uid 54321 with mode 0755; the daemon uses it only when root or its own user "
                  "owns it");
    EXPECT_FALSE(std::filesystem::exists(run / "ui.sock"));
    EXPECT_FALSE(std::filesystem::exists(run / "agent.sock"));

    // Root's folder open to everyone: its mode is the daemon's to set.
    ASSERT_EQ(::chown(run.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
    auto listener = imp::bind_socket(t.rt.executor(), run / "ui.sock", "ui");
    ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
    EXPECT_EQ(folder_mode(run), 0755u);
}

TEST(DaemonFolders, FoldersTheDaemonMakesAreNeverWritableByOthers) {
    ov::testing::TempDir dir;
    {
        // The widest umask: the daemon asks for no more than 0755.
        Umask wide(0);
        StateStore store(dir.path() / "system" / "folder");
        ASSERT_TRUE(store.save(DaemonState{}).has_value());
        asio::io_context io;
        auto listener = imp::bind_socket(io.get_executor(), dir.path() / "other" / "run" / "ui.sock", "ui");
        ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
    }
    for (const auto* folder : {"system", "system/folder", "other", "other/run"})
        EXPECT_EQ(folder_mode(dir.path() / folder), 0755u) << folder;
}

}  // namespace
}  // namespace ov::host_daemon
