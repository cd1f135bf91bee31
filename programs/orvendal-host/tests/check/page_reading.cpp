/*
 * Reads the page by parsing its copied text, and works its controls by sending Tab and a key to
 * the window. Control positions shift by one when an ID is shown, so the helpers that allow for
 * this read the page before they press. The screenshot folder and its counter are shared by all
 * presses in the process.
 */
#include "page_reading.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace ov::host_app::check {

namespace {

using namespace std::chrono_literals;

// The dots are escaped because Desktop puts this into a search pattern.
constexpr const char* kMainWindow = "com\\.orvendal\\.host";
constexpr const char* kMasked = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

std::optional<std::filesystem::path> presses_dir;
int presses = 0;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(" \t\r");
        // Dropping blank lines keeps a label and its value next to each other, which read_page()
        // relies on.
        if (first == std::string::npos) continue;
        const auto last = line.find_last_not_of(" \t\r");
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

bool ShownPage::has(const std::string& part) const { return lower(text).find(lower(part)) != std::string::npos; }

std::string ShownPage::summary() const {
    std::string out;
    for (const auto& line : lines_of(text)) {
        if (!out.empty()) out += " | ";
        out += line;
    }
    return out;
}

ShownPage read_page(const testing::Desktop& desktop) {
    ShownPage page;
    page.text = testing::copied_page_text(desktop).value_or("");
    static const std::regex id(R"(^(\d{3})[ -]?(\d{3})[ -]?(\d{3})$)");
    // The letters i, l, o and the digits 0, 1 are not in the set. An ordinary word such as
    // "standard" would match too, so the label before it decides.
    static const std::regex password("^[abcdefghjkmnpqrstuvwxyz23456789]{8}$");
    const auto lines = lines_of(page.text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        // The first match wins: "123 456 789" and "123-456-789" both give "123456789".
        if (!page.id && std::regex_match(lines[i], m, id)) page.id = m[1].str() + m[2].str() + m[3].str();
        // The value stands on the line after its label.
        if (lower(lines[i]) == "password" && i + 1 < lines.size()) {
            if (lines[i + 1] == kMasked) page.password_masked = true;
            else if (std::regex_match(lines[i + 1], password)) page.password = lines[i + 1];
        }
    }
    return page;
}

void press_control(const testing::Desktop& desktop, int nth, const std::string& key) {
    const auto shown = desktop.windows(kMainWindow);
    if (shown.empty()) return;
    desktop.keys_to(shown.front().id, {});
    desktop.click(8, 300, 1);
    // One Tab per control, so 3 sends three; nth must not be negative, as the cast would make it
    // huge.
    desktop.keys(std::vector<std::string>(static_cast<std::size_t>(nth), "Tab"));
    if (presses_dir) desktop.screenshot(*presses_dir / ("press-" + std::to_string(++presses) + ".png"));
    desktop.keys({key});
}

void keep_presses_in(std::optional<std::filesystem::path> dir) {
    presses_dir = std::move(dir);
    presses = 0;
}

void press_after_the_id(const testing::Desktop& desktop, int nth, const std::string& key) {
    // Reading the page selects its text, but press_control() clicks the margin again before it
    // counts. With an ID shown, nth 2 becomes three Tabs.
    press_control(desktop, nth + (read_page(desktop).id ? 1 : 0), key);
}

ShownPage read_page_with_password(const testing::Desktop& desktop, int toggle) {
    auto page = read_page(desktop);
    if (!page.password_masked) return page;
    // Uses the page just read for the shift, which saves the second read press_after_the_id()
    // would make.
    press_control(desktop, toggle + (page.id ? 1 : 0), "space");
    // Gives the page time to redraw before its text is copied again.
    std::this_thread::sleep_for(300ms);
    return read_page(desktop);
}

}  // namespace ov::host_app::check
