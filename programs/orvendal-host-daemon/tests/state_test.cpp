/*
 * Checks how the daemon's state goes to and from state.json, and what loading does with a file it
 * cannot use. Formatting and parsing are tested on strings; the store is tested on real files in a
 * temporary folder, judged by its result, by what lies in the folder afterwards and by the
 * captured log. Loading can change the folder: an unusable file is moved aside, so the next load
 * finds nothing and gives the empty state. A log capture has to exist before the load whose lines
 * it counts. Part of the tests change a file's owner and so need root.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "ov/base/log.h"
#include "test_support.h"

namespace ov::host_daemon {
namespace {

using testing::kept_copies;
using testing::kForeignState;
using testing::kUnreadableLine;
using testing::kUntrustedLine;
using testing::lines_with;
using testing::LocalSocket;
using testing::TestEnv;
using testing::read_text;
using testing::write_text;

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file
// type. If lstat fails, the zeroed struct gives 0, which does not pass for 0600.
mode_t permissions_of(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// A missing file is an ordinary start, so load must give a value here and not an error; the log
// line is how an operator learns why the daemon idles.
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
    // The fields are set in another order than the expected text has them, so the order in the
    // file comes from the writer and not from the assignments.
    s.applied_policy_hash = "h";
    s.conductor_url = "https://c";
    // The quote must come out escaped in the file and come back as a bare quote from the parser.
    s.device_credential = "cr\"ed";
    EXPECT_EQ(state_file_text(s),
              "{\n  \"conductor_url\": \"https://c\",\n  \"device_credential\": \"cr\\\"ed\",\n"
              "  \"applied_policy_hash\": \"h\"\n}");
    // Unset fields are left out, not written as null, so an empty state has no keys at all.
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
    // The accepted rows fix what the reader tolerates: surrounding white space, a leading byte
    // order mark, the older key machine_credential, unknown keys, and null meaning unset. The
    // refused rows are a field given twice (under one name or under both), a wrong type, text
    // after the object, and input with no JSON value in it.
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
    // The second key in the text is the older name, yet the error names the field by its present
    // one: both keys fill the same field.
    auto dup = parse_state_file("{\"device_credential\":\"a\",\"machine_credential\":\"b\"}");
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().to_string().find("duplicate field `device_credential`"), std::string::npos);
}

TEST(StateFile, LoadErrorsNameTheFile) {
    TestEnv t;
    t.write_state("{\"device_credential\": 1}");
    auto bad = t.store.load();
    ASSERT_FALSE(bad.has_value());
    // The front of the chain is the outermost context, the part that tells which file failed; the
    // cause comes behind it.
    EXPECT_EQ(bad.error().chain().front(), "parse " + t.state_path().string());

    // The byte FF cannot occur in UTF-8. That is told apart from a JSON error, so the message has
    // no "parse" in front.
    t.write_state("{\"device_credential\": \"\xFF\"}");
    bad = t.store.load();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().chain().front(), t.state_path().string() + " is not valid UTF-8");
}

TEST(StateFile, BlankStoredConductorUrlFallsBackAndOtherBlanksAreKept) {
    DaemonState s;
    // The last three bytes are U+2003, an em space, so blank covers Unicode white space and not
    // just spaces and tabs.
    s.conductor_url = " \t\xE2\x80\x83";
    EXPECT_EQ(s.conductor_url_or("https://d"), "https://d");
    // A value with anything else in it comes back untrimmed, outer spaces included.
    s.conductor_url = " https://x ";
    EXPECT_EQ(s.conductor_url_or("https://d"), " https://x ");
}

TEST(StateFile, SaveIsOwnerOnlyReplacesTheTemporaryFileAndNeverFollowsALink) {
    ov::testing::TempDir dir;
    StateStore store(dir.path() / "sub" / "dir");  // folder created on save
    const auto path = store.path();
    const auto tmp = path.parent_path() / "state.json.tmp";
    std::filesystem::create_directories(path.parent_path());
    // The old file is made readable to others first, so finding 0600 after the save shows that the
    // mode is not taken over from the file being replaced.
    write_text(path, "{}");
    ::chmod(path.c_str(), 0644);
    const auto victim = dir.path() / "victim";
    write_text(victim, "keep");
    // The temporary name is already taken by a link. A save that opened it and wrote through it
    // would put the credential into the victim file.
    std::filesystem::create_symlink(victim, tmp);

    DaemonState s;
    s.device_credential = "secret";
    ASSERT_TRUE(store.save(s).has_value());
    EXPECT_EQ(permissions_of(path), 0600u);
    EXPECT_EQ(read_text(victim), "keep");
    // The check follows links, and the victim still exists, so false means that the link itself is
    // gone.
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(*store.load(), s);
}

TEST(StateFile, AFileThatCannotBeOpenedIsLeftInPlaceReportedOnceAndNeverWrittenOver) {
    TestEnv t;
    // A socket where the file should be: opening it fails (ENXIO), as a
    // failure that may pass would, and nothing tells what it holds.
    LocalSocket in_the_way(t.state_path());
    ov::log::Capture logs;
    // The second round is there for the log: it meets the same socket again and must not add a
    // second warning.
    for (int round = 0; round < 2; ++round) {
        // The second callback turns the load error into an empty state, so the update goes on to
        // the write. The error expected below is therefore that of the rename and not that of the
        // load.
        auto r = t.store.update(
            [](DaemonState& s) {
                s.device_credential = "new";
                return true;
            },
            [](const Error&) -> std::optional<DaemonState> { return DaemonState{}; });
        ASSERT_FALSE(r.has_value());
        const std::string path = t.state_path().string();
        EXPECT_EQ(r.error().chain().front(), "rename " + path + ".tmp -> " + path) << r.error().to_string();
    }
    struct stat st{};
    ASSERT_EQ(::lstat(t.state_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "state.json.tmp"));  // the new credential is nowhere
    EXPECT_TRUE(kept_copies(t.dir.path()).empty());
    auto lines = lines_with(logs, kUnreadableLine);
    ASSERT_EQ(lines.size(), 1u) << "once, not at every load";
    EXPECT_EQ(lines[0].level, ov::log::Level::warn);
    EXPECT_NE(lines[0].fields.find("path=" + t.state_path().string()), std::string::npos) << lines[0].fields;
    // The warning has left_in_place here, where a file that was moved aside is logged with kept.
    EXPECT_NE(lines[0].fields.find("left_in_place="), std::string::npos) << lines[0].fields;
}

TEST(StateFile, AnUnusableFileIsReportedOnceKeptAsideAndNeverUsed) {
    enum class Kind { unreadable, untrusted };
    struct Case {
        const char* name;
        std::string text;  // the file's bytes; a directory holds them in a file of its own
        bool directory;
        uid_t owner;
        mode_t mode;
        // Decides three expectations below: the prefix of the kept name, the log message and its
        // level (error for untrusted, warn for unreadable).
        Kind kind;
        const char* why;  // in the warning's error field
    };
    constexpr uid_t kRoot = 0;
    constexpr uid_t kUser = 54321;
    // The untrusted rows hold text that loads well under a proper owner and mode, so owner or mode
    // alone must cause the refusal. In 0620 it is the group's write bit, in 0666 also that of the
    // others.
    const Case cases[] = {
        {"truncated", std::string(kForeignState.substr(0, 40)), false, kRoot, 0600, Kind::unreadable,
         "parse "},
        {"empty", "", false, kRoot, 0600, Kind::unreadable, "parse "},
        {"not json", "device_credential=FOREIGN\n", false, kRoot, 0600, Kind::unreadable, "parse "},
        {"not utf-8", "{\"device_credential\": \"\xFF\"}", false, kRoot, 0600, Kind::unreadable,
         "is not valid UTF-8"},
        {"directory", std::string(kForeignState), true, kRoot, 0700, Kind::unreadable, "a directory"},
        {"another user's", std::string(kForeignState), false, kUser, 0600, Kind::untrusted, nullptr},
        {"another user's, world-writable", std::string(kForeignState), false, kUser, 0666, Kind::untrusted,
         nullptr},
        {"group-writable", std::string(kForeignState), false, kRoot, 0620, Kind::untrusted, nullptr},
        {"world-writable", std::string(kForeignState), false, kRoot, 0666, Kind::untrusted, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv t;
        const auto path = t.state_path();
        const auto inner = path / "inner";
        if (c.directory) {
            std::filesystem::create_directory(path);
            write_text(inner, c.text);
        } else {
            write_text(path, c.text);
        }
        // Set after the content is written and before the load that judges them. In the directory
        // case they apply to the directory, not to the file within.
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0) << "the tests run as root";
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

        ov::log::Capture logs;
        auto first = t.store.load();
        ASSERT_FALSE(first.has_value()) << "used: " << state_file_text(*first);
        EXPECT_NE(first.error().chain().front().find(path.string()), std::string::npos)
            << first.error().to_string();

        // Kept beside, as it was: bytes, owner and mode.
        const auto kept = kept_copies(t.dir.path());
        ASSERT_EQ(kept.size(), 1u);
        const std::string prefix =
            c.kind == Kind::untrusted ? "state.json.untrusted-" : "state.json.unreadable-";
        EXPECT_TRUE(kept[0].filename().string().starts_with(prefix)) << kept[0];
        // For the directory, reading the inner file shows that the contents moved along with it.
        EXPECT_EQ(read_text(c.directory ? kept[0] / "inner" : kept[0]), c.text);
        struct stat st{};
        ASSERT_EQ(::lstat(kept[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        // The wider mask also takes in the setuid, setgid and sticky bits, so the copy must match
        // in those too.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // symlink_status does not follow links, so even a dangling link left at the path would
        // count as present.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));

        // One line, naming the file and what is wrong with it, and where it went.
        auto lines = lines_with(logs, c.kind == Kind::untrusted ? kUntrustedLine : kUnreadableLine);
        ASSERT_EQ(lines.size(), 1u);
        const auto& fields = lines[0].fields;
        EXPECT_NE(fields.find("path=" + path.string()), std::string::npos) << fields;
        EXPECT_NE(fields.find("kept=" + kept[0].string()), std::string::npos) << fields;
        if (c.kind == Kind::untrusted) {
            EXPECT_EQ(lines[0].level, ov::log::Level::error);
            // The mode is printed as four octal digits; the group-writable row gives "owner=0
            // mode=0620".
            char expected[64];
            std::snprintf(expected, sizeof expected, "owner=%u mode=%04o", static_cast<unsigned>(c.owner),
                          static_cast<unsigned>(c.mode));
            EXPECT_NE(fields.find(expected), std::string::npos) << fields;
        } else {
            EXPECT_EQ(lines[0].level, ov::log::Level::warn);
            EXPECT_NE(fields.find(c.why), std::string::npos) << fields;
        }

        // From then on the daemon is as unprovisioned, and a new state is
        // written where the old one stood; the kept copy stays.
        auto next = t.store.load();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next, DaemonState{});
        EXPECT_EQ(logs.count("no state.json; daemon idles until provisioned"), 1u);
        // No recovery callback is needed now: the bad file is out of the way, so the update starts
        // from a load that succeeds.
        auto saved = t.store.update([](DaemonState& s) {
            s.device_credential = "new";
            return true;
        });
        ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
        EXPECT_EQ(t.state().device_credential, "new");
        EXPECT_EQ(permissions_of(path), 0600u);
        EXPECT_EQ(kept_copies(t.dir.path()), kept);
        // The sum over both messages shows that neither the later load nor the update reported the
        // file again under the other heading.
        EXPECT_EQ(lines_with(logs, kUnreadableLine).size() + lines_with(logs, kUntrustedLine).size(), 1u);
    }
}

TEST(StateFile, AFileOnlyItsOwnerMayWriteIsTrusted) {
    TestEnv t;
    t.write_state(std::string(kForeignState));
    ASSERT_EQ(::chmod(t.state_path().c_str(), 0644), 0);  // others may read it, not write it
    auto state = t.store.load();
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    EXPECT_EQ(state->device_credential, "FOREIGN");
    EXPECT_TRUE(kept_copies(t.dir.path()).empty());
}

TEST(StateFile, ALinkIsKeptAsideWithoutTouchingWhatItPointsAt) {
    TestEnv t;
    const auto target = t.dir.path() / "elsewhere.json";
    write_text(target, std::string(kForeignState));
    // The target holds a state that would load if it were a plain file, so a load that followed
    // the link would succeed and fail this test.
    std::filesystem::create_symlink(target, t.state_path());
    ov::log::Capture logs;
    EXPECT_FALSE(t.store.load().has_value());
    const auto kept = kept_copies(t.dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_symlink(kept[0]));
    EXPECT_EQ(read_text(target), kForeignState);
    EXPECT_EQ(lines_with(logs, kUnreadableLine).size(), 1u);
}

TEST(StateFile, KeptCopiesNeverReplaceOneAnother) {
    TestEnv t;
    // Two damaged files in a row, within the same second most likely: each
    // is kept under a name of its own.
    for (std::string_view text : {"first", "second", "third"}) {
        // The load before has moved the file away, so each round writes a new one at the same
        // path.
        t.write_state(text);
        EXPECT_FALSE(t.store.load().has_value());
    }
    std::vector<std::string> texts;
    for (const auto& p : kept_copies(t.dir.path())) texts.push_back(read_text(p));
    // The copies come sorted by name, which need not be the order in which they were made, so the
    // texts are sorted before comparing.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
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
                    // The new value depends on the one just read, so two updates that overlapped
                    // would both extend the same text and one mark would vanish.
                    s.deployment_name = s.deployment_name.value_or("") + char('a' + i);
                    return true;
                });
        });
    }
    // Destroying a jthread joins it, so the updates are finished before the file is read. Four
    // threads with 20 marks each must leave 80 characters.
    threads.clear();
    EXPECT_EQ(t.state().deployment_name->size(), 80u);
}

}  // namespace
}  // namespace ov::host_daemon
