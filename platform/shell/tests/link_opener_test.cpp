/*
 * Checks the link opener, the search path lookup and Reply. A RecordingProcessRunner stands in for
 * real processes: it records the argument lists it is given and returns results pushed beforehand,
 * so the tests see both what would be started and how a failure is reported. The lookup test reads
 * the real file system and needs an executable /bin/sh.
 */
#include <gtest/gtest.h>

#include "ov/platform/shell/link_opener.h"
#include "ov/platform/shell/reply.h"

namespace ov::platform::shell {
namespace {

TEST(LinkOpenerTest, OpensOnlyTheFourSchemesWithTheAddressAsOneArgument) {
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://orvendal.com/terms", true},
        {"http://example.com/", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"mailto:help@orvendal.com", true},
        {"tel:+15551234567", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"orvendal://app/index.html", false},
        {"x-apple.systempreferences:com.apple.preference.security", false},
        {"ftp://example.com", false},
        {"https://", false},
        {"mailto:", false},
        {"", false},
        {"--help", false},
        {"-a https://example.com", false},
        {" https://example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\nrm", false},
        {"data:text/html,hi", false},
        {"httpx://example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh runner for each case, so its recorded calls come from this address alone.
        RecordingProcessRunner runner;
        LinkOpener opener(runner, "/usr/bin/xdg-open");
        auto s = opener.open(c.url);
        EXPECT_EQ(s.has_value(), c.opens);
        if (c.opens) {
            ASSERT_EQ(runner.calls().size(), 1u);
            EXPECT_EQ(runner.calls()[0], (std::vector<std::string>{"/usr/bin/xdg-open", c.url}));
        } else {
            // The refusal has to come before the runner is reached.
            EXPECT_TRUE(runner.calls().empty());
            EXPECT_EQ(s.error().to_string(), "refused to open an address of this kind");
        }
    }
}

TEST(LinkOpenerTest, AHandlerThatCannotStartIsAnErrorAndItsExitStatusIsNot) {
    RecordingProcessRunner runner;
    // Results are handed out in the order pushed: the first open fails to start, the second starts
    // a handler that exits with 4 and still counts as opened.
    runner.push_result(fail("spawn: No such file or directory"));
    runner.push_result(ProcessExit{ProcessExit::Kind::exited, 4});
    LinkOpener opener(runner, "/nowhere/xdg-open");
    auto first = opener.open("https://example.com");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string(), "start /nowhere/xdg-open: spawn: No such file or directory");
    EXPECT_TRUE(opener.open("https://example.com"));
}

TEST(LinkOpenerTest, FindsAProgramOnlyInAbsoluteSearchPathEntries) {
    EXPECT_EQ(*find_on_path("sh", "/nonexistent:/bin"), "/bin/sh");
    // The entries are ., bin and an empty one after the last colon; none starts with a slash, so
    // none is searched.
    EXPECT_FALSE(find_on_path("sh", ".:bin:"));
    auto missing = find_on_path("no-such-tool-here", "/bin:/usr/bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "no-such-tool-here not found on the search path");
}

TEST(ReplyTest, AnswersExactlyOnceAndADroppedCallStillGetsAnAnswer) {
    std::vector<std::pair<bool, std::string>> got;
    {
        Reply r([&](bool ok, std::string text) { got.emplace_back(ok, text); });
        r.ok("null");
        // Comes after ok, so the sink must not see it.
        r.fail("late");
        EXPECT_TRUE(r.answered());
    }
    {
        Reply r([&](bool ok, std::string text) { got.emplace_back(ok, text); });
        // Both objects end at the brace, yet the call gets one answer, the dropped-call text.
        Reply moved = std::move(r);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::pair<bool, std::string>{true, "null"}));
    EXPECT_EQ(got[1], (std::pair<bool, std::string>{false, kDroppedCallText}));
}

}  // namespace
}  // namespace ov::platform::shell
