// What the real page shows and how its controls are reached, from outside:
// its text as a user copies it (select all, copy) and its controls by the
// keyboard, counted from the start of the page, as a user without a mouse
// reaches them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop.h"

namespace ov::host_app::check {

// The ID (or code), password and status the page shows, read from its text.
struct ShownPage {
    std::string text;
    std::optional<std::string> id;        // nine digits, without separators
    std::optional<std::string> password;  // none while it is masked
    bool password_masked = false;

    // Whether the text holds `part`, in either case (labels may be shown in
    // capitals).
    bool has(const std::string& part) const;
    // The text on one line, for a report.
    std::string summary() const;
};

ShownPage read_page(const testing::Desktop& desktop);

// Gives the keyboard to the program's window and clears the page's focus
// with a click on its left margin, which holds no control; then Tab `nth`
// times reaches the page's nth control, and `key` presses it. (Shift+Tab
// from there leaves the page for the window's own controls.)
void press_control(const testing::Desktop& desktop, int nth, const std::string& key = "Return");

// From now on each press leaves a screenshot in `dir` of the page just
// before the key, the control to be pressed ringed (press-N.png); none: no
// screenshots.
void keep_presses_in(std::optional<std::filesystem::path> dir);

// The same for a control that comes after the ID's copy button, which the
// page has only while it shows an ID: `nth` counts without that button.
void press_after_the_id(const testing::Desktop& desktop, int nth, const std::string& key = "Return");

// The page read with its password shown in clear: the show toggle (the
// `toggle`th control, counted as press_after_the_id counts) pressed while the
// page masks the password.
ShownPage read_page_with_password(const testing::Desktop& desktop, int toggle);

}  // namespace ov::host_app::check
