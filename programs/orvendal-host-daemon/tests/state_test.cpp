#include <sys/stat.h>

#include <atomic>

#include "ov/base/log.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using testing::TestEnv;
using testing::read_text;
using testing::write_text;

mode_t permissions_of(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(StateFile, MissingFileIsTheEmptyStateAndResolvesTheDefaultConductor) {
    TestEnv t;
    ov::log::Capture logs;
    auto state = t.store.load();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, DaemonState{});
    EXPECT_EQ(logs.count("no state.json; daemon idles until provisioned"), 1u);
    EXPECT_EQ(state->conductor_url_or("https://default"), "https://default");
}

TEST(StateFile, WritesThePrettyFormInFieldOrderAndReadsItBack) {
    DaemonState s;
    s.applied_policy_hash = "h";
    s.conductor_url = "https://c";
    s.device_credential = "cr\"ed";
    EXPECT_EQ(state_file_text(s),
              "{\n  \"conductor_url\": \"https://c\",\n  \"device_credential\": \"cr\\\"ed\",\n"
              "  \"applied_policy_hash\": \"h\"\n}");
    EXPECT_EQ(state_file_text(DaemonState{}), "{}");
    auto back = parse_state_file(state_file_text(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
}

TEST(StateFile, ReaderAcceptsOlderFormsAndRefusesBadOnes) {
    struct Case {
        std::string text;
        bool ok;
        std::optional<std::string> credential;
    };
    const Case cases[] = {
        {"{}", true, std::nullopt},
        {" \n{\"machine_credential\": \"old\"}\n", true, "old"},
        {"\xEF\xBB\xBF{\"device_credential\":\"c\",\"extra\":[1,{}]}", true, "c"},
        {"{\"device_credential\": null, \"pairing_password\": null}", true, std::nullopt},
        {"{\"device_credential\":\"a\",\"machine_credential\":\"b\"}", false, std::nullopt},
        {"{\"device_credential\":\"a\",\"device_credential\":\"b\"}", false, std::nullopt},
        {"{\"device_credential\": 5}", false, std::nullopt},
        {"{} x", false, std::nullopt},
        {"", false, std::nullopt},
        {"  ", false, std::nullopt},
        {"\xEF\xBB\xBF", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = parse_state_file(c.text);
        EXPECT_EQ(s.has_value(), c.ok) << c.text;
        if (s) {
            EXPECT_EQ(s->device_credential, c.credential) << c.text;
        }
    }
    auto dup = parse_state_file("{\"device_credential\":\"a\",\"machine_credential\":\"b\"}");
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().to_string().find("duplicate field `device_credential`"), std::string::npos);
}

TEST(StateFile, LoadErrorsNameTheFile) {
    TestEnv t;
    t.write_state("{\"device_credential\": 1}");
    auto bad = t.store.load();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().chain().front(), "parse " + t.state_path().string());
    EXPECT_FALSE(is_read_failure(bad.error()));

    t.write_state("{\"device_credential\": \"\xFF\"}");
    bad = t.store.load();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().chain().front(), t.state_path().string() + " is not valid UTF-8");
}

TEST(StateFile, BlankStoredConductorUrlFallsBackAndOtherBlanksAreKept) {
    DaemonState s;
    s.conductor_url = " \t\xE2\x80\x83";
    EXPECT_EQ(s.conductor_url_or("https://d"), "https://d");
    s.conductor_url = " https://x ";
    EXPECT_EQ(s.conductor_url_or("https://d"), " https://x ");
}

TEST(StateFile, SaveIsOwnerOnlyReplacesTheTemporaryFileAndNeverFollowsALink) {
    ov::testing::TempDir dir;
    StateStore store(dir.path() / "sub" / "dir");  // folder created on save
    const auto path = store.path();
    const auto tmp = path.parent_path() / "state.json.tmp";
    std::filesystem::create_directories(path.parent_path());
    write_text(path, "{}");
    ::chmod(path.c_str(), 0644);
    const auto victim = dir.path() / "victim";
    write_text(victim, "keep");
    std::filesystem::create_symlink(victim, tmp);

    DaemonState s;
    s.device_credential = "secret";
    ASSERT_TRUE(store.save(s).has_value());
    EXPECT_EQ(permissions_of(path), 0600u);
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(*store.load(), s);
}

TEST(StateFile, UnreadableFileIsAnErrorAndIsNeverWrittenOver) {
    TestEnv t;
    std::filesystem::create_directory(t.state_path());  // read fails: EISDIR
    bool recovered_from_read_failure = false;
    auto r = t.store.update([](DaemonState& s) {
        s.device_credential = "new";
        return true;
    },
                            [&](const Error& e) -> std::optional<DaemonState> {
                                recovered_from_read_failure = is_read_failure(e);
                                return std::nullopt;
                            });
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(recovered_from_read_failure);
    EXPECT_TRUE(std::filesystem::is_directory(t.state_path()));
}

TEST(StateFile, ConcurrentUpdatesLoseNoChange) {
    TestEnv t;
    ASSERT_TRUE(t.store.save(DaemonState{}).has_value());
    // Each thread appends its mark to one field many times; a lost update
    // would drop marks.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&t, i] {
            for (int n = 0; n < 20; ++n)
                (void)t.store.update([&](DaemonState& s) {
                    s.deployment_name = s.deployment_name.value_or("") + char('a' + i);
                    return true;
                });
        });
    }
    threads.clear();
    EXPECT_EQ(t.state().deployment_name->size(), 80u);
}

}  // namespace
}  // namespace ov::host_daemon
