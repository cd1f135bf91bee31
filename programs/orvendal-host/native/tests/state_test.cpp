/*
 * Pins how the persisted record is written to and read from state.json, and how the AppData that
 * holds it in memory behaves. Each test builds its own TestApp, whose temporary folder keeps its
 * files apart, then calls Persisted::save and load directly or goes through save_persisted,
 * load_or_fresh and set_conductor_url. File contents are compared byte for byte and errors by
 * their text, so a change of key order, spacing or wording fails here. The conductor URL and the
 * device credential live in memory only: they are neither written nor taken from a file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "ov/base/log.h"
#include "test_support.h"

namespace ov::host_lib {
namespace {

using ::testing::StartsWith;
using testing::read_text;
using testing::TestApp;
using testing::write_text;

// st starts zeroed, so a path that stat can't read gives mode 0 and fails the comparison with
// 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // st_mode also carries the file type: a regular file's 0100600 becomes 0600 under the mask.
    return st.st_mode & 0777;
}

TEST(PersistedState, FileBytesAndOwnerOnlyMode) {
    TestApp t;
    Persisted empty;
    ASSERT_TRUE(empty.save(t.app)) << "the configuration folder is created first";
    // Unset fields are written as null rather than left out, and the file ends without a newline.
    EXPECT_EQ(read_text(t.state_file()),
              "{\n  \"auth_token\": null,\n  \"user_email\": null,\n  \"user_id\": null,\n"
              "  \"machine_fingerprint\": null,\n  \"host_display_name\": null\n}");
    EXPECT_EQ(mode_of(t.state_file()), 0600u);

    Persisted full;
    full.auth_token = "tok\"en";
    full.user_email = "a@b.c";
    // Given in upper case on purpose: the file must hold the lower-case form.
    full.user_id = Uuid::parse("0B6E8A52-5E7D-4B39-9D1F-3F0C9A1E2D44");
    full.machine_fingerprint = "fp";
    full.host_display_name = "Mac é";
    full.conductor_url = "https://never.saved";
    full.device_credential = "never-saved";
    // A temporary file left behind with a loose mode is tightened.
    write_text(*t.app.config_dir / "state.json.tmp", "junk");
    ::chmod((*t.app.config_dir / "state.json.tmp").c_str(), 0644);
    ASSERT_TRUE(full.save(t.app));
    EXPECT_EQ(read_text(t.state_file()),
              "{\n  \"auth_token\": \"tok\\\"en\",\n  \"user_email\": \"a@b.c\",\n"
              "  \"user_id\": \"0b6e8a52-5e7d-4b39-9d1f-3f0c9a1e2d44\",\n  \"machine_fingerprint\": \"fp\",\n"
              "  \"host_display_name\": \"Mac é\"\n}");
    // open() applies its mode only when it creates a file, so the leftover's 0644 would survive a
    // save that neither reset the mode nor replaced the file.
    EXPECT_EQ(mode_of(t.state_file()), 0600u);

    auto back = Persisted::load(t.app).value();
    EXPECT_EQ(back.auth_token, full.auth_token);
    EXPECT_EQ(back.user_id, full.user_id);
    EXPECT_EQ(back.host_display_name, full.host_display_name);
    EXPECT_FALSE(back.conductor_url);
    EXPECT_FALSE(back.device_credential);
}

TEST(PersistedState, LoadCases) {
    struct Case {
        std::optional<std::string> file;  // none: no file at all
        std::string error_prefix;         // empty: loads
        Persisted expected;
    };
    Persisted token_only;
    token_only.auth_token = "t";
    // Keys that aren't persisted are ignored, an explicit null equals an absent key, and white
    // space around the object is fine. A malformed UUID, text after the object, a value of the
    // wrong type and an empty file are all parse errors; only a missing file counts as a fresh
    // start.
    std::vector<Case> cases = {
        {std::nullopt, "", {}},
        {R"({"auth_token":"t"})", "", token_only},
        {R"({"auth_token":"t","conductor_url":"https://x","device_credential":"c","user_email":null})", "", token_only},
        {" {\"auth_token\":\"t\"}\n", "", token_only},
        {R"({"user_id":"not-a-uuid"})", "parse ", {}},
        {R"({"auth_token":"t"} x)", "parse ", {}},
        {R"({"auth_token":1})", "parse ", {}},
        {"", "parse ", {}},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that no case reads the file of the one before.
        TestApp t;
        if (c.file) write_text(t.state_file(), *c.file);
        auto r = Persisted::load(t.app);
        if (c.error_prefix.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, c.expected) << c.file.value_or("(none)");
        } else {
            ASSERT_FALSE(r) << *c.file;
            // Only the step and the path are fixed; the parser's own words after them may change.
            EXPECT_THAT(r.error().to_string(), StartsWith(c.error_prefix + t.state_file().string() + ": "));
        }
    }
}

TEST(PersistedState, StartUpLoadWarnsOnceAndStartsFresh) {
    TestApp t;
    ov::log::Capture logs;
    EXPECT_EQ(load_or_fresh(t.app), Persisted{});
    EXPECT_EQ(logs.count("couldn't load persisted state; starting fresh"), 0u) << "no file is no warning";

    write_text(t.state_file(), R"({"user_id":"nope"})");
    EXPECT_EQ(load_or_fresh(t.app), Persisted{});
    // The capture counts from its creation, so 1 means that the missing file added nothing and the
    // damaged one exactly one line.
    EXPECT_EQ(logs.count("couldn't load persisted state; starting fresh"), 1u);

    // The damaged file stays until the next save overwrites it.
    AppData data;
    ASSERT_TRUE(save_persisted(t.app, data));
    EXPECT_TRUE(Persisted::load(t.app));
}

TEST(PersistedState, SaveFailuresNameTheirStep) {
    {
        TestApp t;
        // A regular file where a parent folder should be makes mkdir fail for any user, which a
        // read-only folder would not do for root.
        write_text(t.dir.path() / "blocker", "x");
        t.app.config_dir = t.dir.path() / "blocker" / "config";
        AppData data;
        EXPECT_EQ(save_persisted(t.app, data).error(),
                  "failed to save state: mkdir " + (t.dir.path() / "blocker" / "config").string());
    }
    {
        // A symlink planted at the temporary path is refused, not followed.
        TestApp t;
        std::filesystem::create_directories(*t.app.config_dir);
        // The target doesn't exist, so a save that followed the link would create it, and the
        // exists check below would see that.
        auto target = t.dir.path() / "elsewhere";
        std::filesystem::create_symlink(target, *t.app.config_dir / "state.json.tmp");
        AppData data;
        data.with_state([](Persisted& s) { s.auth_token = "secret"; });
        EXPECT_EQ(save_persisted(t.app, data).error(),
                  "failed to save state: write " + (*t.app.config_dir / "state.json.tmp").string());
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_EQ(data.auth_token(), "secret") << "the record in memory keeps its change";
    }
    {
        TestApp t;
        t.app.config_dir.reset();
        AppData data;
        EXPECT_THAT(save_persisted(t.app, data).error(), StartsWith("failed to save state: "));
        EXPECT_FALSE(state_path(t.app));
    }
}

// Eight threads add 1 ten times each, saving after every step, so memory and file must both end at
// 80. If an older snapshot could land after a newer one, the file might end at, say, 79.
TEST(PersistedState, ConcurrentSavesLoseNoUpdate) {
    TestApp t;
    AppData data;
    constexpr int kThreads = 8, kRounds = 10;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                // The counter is read and written in one with_state call; split over two, another
                // thread could step in between and an increment would be lost.
                data.with_state([&](Persisted& s) {
                    int n = s.host_display_name ? std::stoi(*s.host_display_name) : 0;
                    s.host_display_name = std::to_string(n + 1);
                    s.user_email = "writer" + std::to_string(i);
                });
                EXPECT_TRUE(save_persisted(t.app, data));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto saved = Persisted::load(t.app).value();
    EXPECT_EQ(saved.host_display_name, std::to_string(kThreads * kRounds));
    // The last writer's name varies from run to run, so the file is compared with memory instead
    // of a fixed text.
    EXPECT_EQ(saved.user_email, data.snapshot().user_email);
    EXPECT_FALSE(std::filesystem::exists(*t.app.config_dir / "state.json.tmp"));
}

TEST(PersistedState, ConductorUrlOverride) {
    TestApp t;
    t.app.default_conductor_url = "https://default.example";
    EXPECT_EQ(t.data.conductor_url(t.app), "https://default.example");
    EXPECT_FALSE(t.data.auth_token());
    EXPECT_FALSE(t.data.device_credential());
    EXPECT_FALSE(t.data.user_id());

    // Trailing slashes are stripped before the check for empty, so "///" gives the same error as
    // "".
    for (const char* bad : {"", "/", "///"}) EXPECT_EQ(set_conductor_url(t.app, t.data, bad).error(), "URL is empty");
    EXPECT_EQ(t.data.conductor_url(t.app), "https://default.example") << "a refused URL changes nothing";

    ASSERT_TRUE(set_conductor_url(t.app, t.data, "https://c.example/api//"));
    EXPECT_EQ(t.data.conductor_url(t.app), "https://c.example/api");
    // Spaces around the address are refused, not trimmed, and so are a missing host and a user
    // name or password in the address.
    for (const char* bad : {" https://c.example ", "c.example", "ftp://c.example", "file:///etc",
                            "https://", "https:///path", "https://user:pw@c.example", "https://c.ex ample",
                            "javascript:alert(1)"})
        EXPECT_EQ(set_conductor_url(t.app, t.data, bad).error(), "URL must be an absolute http or https address")
            << bad;
    EXPECT_EQ(t.data.conductor_url(t.app), "https://c.example/api") << "a refused URL changes nothing";
    ASSERT_TRUE(set_conductor_url(t.app, t.data, "HTTP://127.0.0.1:8080/"));
    // The scheme is matched without regard to case, but kept as typed; only the trailing slash
    // goes.
    EXPECT_EQ(t.data.conductor_url(t.app), "HTTP://127.0.0.1:8080");
    // The override is not saved: the next start uses the default again.
    AppData restarted(Persisted::load(t.app).value());
    EXPECT_EQ(restarted.conductor_url(t.app), "https://default.example");
}

}  // namespace
}  // namespace ov::host_lib
