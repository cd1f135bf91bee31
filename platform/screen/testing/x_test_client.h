// A small X client for tests: paints the screen, adds display modes and
// virtual monitors, and turns the screen saver on and off, on the test's own
// X server. X11 headers stay inside the .cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ov::platform::screen::testing {

class XTestClient {
public:
    // Throws std::runtime_error when the display cannot be opened.
    explicit XTestClient(const std::string& display_name);
    ~XTestClient();
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    // Fills a rectangle of the root window with 0xRRGGBB and waits until the
    // server has done it.
    void fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb);
    // Draws BGRX pixels (width * 4 bytes per row) at x, y.
    void put_bgrx(int x, int y, unsigned width, unsigned height, const std::vector<std::uint8_t>& pixels);

    // Adds a width x height mode to the first output (XRRCreateMode +
    // XRRAddOutputMode).
    void add_mode(unsigned width, unsigned height);
    // Adds a virtual monitor named `name` over the given rectangle.
    void add_monitor(const std::string& name, int x, int y, unsigned width, unsigned height, bool primary);
    // Removes the virtual monitor named `name`.
    void remove_monitor(const std::string& name);
    // Atom value of a name (the id of a monitor of that name).
    std::uint32_t atom(const std::string& name);

    // Activates (true) or resets (false) the screen saver.
    void force_screen_saver(bool active);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov::platform::screen::testing
