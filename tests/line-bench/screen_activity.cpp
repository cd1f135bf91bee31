/*
 * Draws test pictures on an X display, each kind in a window and on a connection of its own. A
 * start function opens the window; drawing fills an image on the client's side and sends it whole.
 * The two moving kinds hand their drawing function to a thread that calls it, sleeps until the
 * time it returned and calls it again, while still pictures are drawn once on the caller's thread.
 * The painter's list of changes passes to the caller under a mutex.
 */
#include "screen_activity.h"

#include "ov/platform/x11/connection.h"
#include "ov/platform/x11/xlib.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ov/base/thread.h"
#include "ov/testing/change_latency.h"

namespace ov::line_bench {

namespace {

// An override-redirect window (no window manager moves it, the X server
// keeps it painted) holding one image that is put in a single request, so
// that a capture never sees it half redrawn.
class ImageWindow {
public:
    static Result<std::unique_ptr<ImageWindow>> open(const std::string& display, int x, int y, int w, int h) {
        ::Display* dpy = platform::x11::open_display(display);
        if (dpy == nullptr) return fail("cannot open display " + display);
        // From here the object owns the connection, so the early returns below close it through
        // the destructor, which for that reason tests what has been made so far.
        std::unique_ptr<ImageWindow> win(new ImageWindow(dpy, w, h));
        const int screen = DefaultScreen(dpy);
        Visual* visual = DefaultVisual(dpy, screen);
        // Pixels are written as plain 0xRRGGBB numbers with no conversion, so a visual with other
        // masks would show other colours.
        if (DefaultDepth(dpy, screen) != 24 || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
            visual->blue_mask != 0xff)
            return fail("the display's default visual is not 24-bit 0xRRGGBB");
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = BlackPixel(dpy, screen);
        win->window_ = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &attrs);
        win->gc_ = XCreateGC(dpy, win->window_, 0, nullptr);
        // XDestroyImage frees the pixels with free().
        auto* pixels = static_cast<char*>(std::calloc(static_cast<std::size_t>(w) * h, 4));
        win->image_ = XCreateImage(dpy, visual, 24, ZPixmap, 0, pixels, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 32, 0);
        if (win->image_ == nullptr) {
            std::free(pixels);
            return fail("cannot make an X image");
        }
        XMapRaised(dpy, win->window_);
        XSync(dpy, False);
        return win;
    }

    ~ImageWindow() {
        if (image_ != nullptr) XDestroyImage(image_);
        if (gc_ != nullptr) XFreeGC(dpy_, gc_);
        if (window_ != 0) XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    ImageWindow(const ImageWindow&) = delete;
    ImageWindow& operator=(const ImageWindow&) = delete;

    std::uint32_t* pixels() { return reinterpret_cast<std::uint32_t*>(image_->data); }
    int width() const { return w_; }
    int height() const { return h_; }

    // Puts the image and returns once the server has done it. Raised first,
    // so that nothing mapped later covers it.
    void show() {
        XRaiseWindow(dpy_, window_);
        XPutImage(dpy_, window_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
        // Xlib may only queue the requests above; the round trip here makes a time taken after
        // show() later than the server's handling of the image.
        XSync(dpy_, False);
    }

private:
    ImageWindow(::Display* dpy, int w, int h) : dpy_(dpy), w_(w), h_(h) {}

    ::Display* dpy_;
    int w_, h_;
    ::Window window_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
};

// A thread that runs `step` until stopped, waking at the times it returns.
class Ticker {
public:
    template <class Step>
    void start(std::string name, Step step) {
        thread_ = spawn_thread(std::move(name), [this, step = std::move(step)]() mutable {
            std::unique_lock lock(mu_);
            while (!stopping_) {
                // The step runs unlocked, so stop() can set the flag during a long draw instead of
                // waiting for the mutex.
                lock.unlock();
                const auto next = step();
                lock.lock();
                // The flag is tested before sleeping, so a stop made during the step is not
                // missed; a time already past runs the next step at once.
                cv_.wait_until(lock, next, [&] { return stopping_; });
            }
        });
    }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ~Ticker() { stop(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

struct CodedPainter::Impl {
    Options options;
    std::unique_ptr<ImageWindow> window;
    std::mt19937 rng;
    std::uint64_t next_index = 0;
    std::mutex mu;
    std::vector<PaintedChange> made;
    // Last member, so destroyed first: its thread is joined before the window and the list it uses
    // go.
    Ticker ticker;

    std::chrono::steady_clock::time_point paint() {
        const auto colours = coded_colours(next_index);
        const int cell = options.place.cell;
        // Code cell i is a square: with cell 16, i = 2 fills columns 32 to 47 of rows 0 to 15.
        for (int row = 0; row < cell; ++row)
            for (int i = 0; i < kCodeCells; ++i)
                std::fill_n(window->pixels() + row * window->width() + i * cell, cell, colours[i]);
        window->show();
        const PaintedChange change{next_index++, testing::monotonic_ns()};
        {
            std::lock_guard lock(mu);
            // take() empties the list, so the bound counts changes since the last call; past it
            // the strip still changes but the change is not recorded.
            if (made.size() < 100'000) made.push_back(change);
        }
        // Both ends are included, and min_gap must not exceed max_gap. The gap runs from the end
        // of this paint, so changes lie slightly further apart.
        std::uniform_int_distribution<int> gap(static_cast<int>(options.min_gap.count()),
                                               static_cast<int>(options.max_gap.count()));
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(gap(rng));
    }
};

Result<std::unique_ptr<CodedPainter>> CodedPainter::start(const std::string& display, Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->rng.seed(options.seed);
    OV_TRY(impl->window, ImageWindow::open(display, options.place.x, options.place.y, options.place.width(),
                                           options.place.cell));
    // The Impl stays at its heap address when its unique_ptr moves into the CodedPainter, so the
    // thread's pointer remains good.
    auto* raw = impl.get();
    impl->ticker.start("ov-bench-paint", [raw] { return raw->paint(); });
    return std::unique_ptr<CodedPainter>(new CodedPainter(std::move(impl)));
}

CodedPainter::CodedPainter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CodedPainter::~CodedPainter() { stop(); }
void CodedPainter::stop() { impl_->ticker.stop(); }

std::vector<PaintedChange> CodedPainter::take() {
    std::lock_guard lock(impl_->mu);
    return std::exchange(impl_->made, {});
}

struct ScreenLoad::Impl {
    Options options;
    std::unique_ptr<ImageWindow> window;
    std::mt19937 rng;
    std::chrono::steady_clock::time_point next;
    Ticker ticker;

    std::chrono::steady_clock::time_point draw() {
        const int b = std::max(1, options.block);
        // Rounded up to cover the edges: height 540 with blocks of 8 gives 68 rows, the last one 4
        // pixels high.
        const int cols = (window->width() + b - 1) / b, rows = (window->height() + b - 1) / b;
        std::uniform_real_distribution<double> share(0, 1);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // The draw lies in [0, 1), so a share of 1 repaints every block and 0 none; a
                // block passed over keeps its pixels from the frame before.
                if (share(rng) >= options.changed_share) continue;
                const std::uint32_t colour = rng() & 0xffffff;
                for (int y = r * b; y < std::min(window->height(), (r + 1) * b); ++y)
                    std::fill_n(window->pixels() + y * window->width() + c * b,
                                std::min(b, window->width() - c * b), colour);
            }
        window->show();
        // A steady rate: a late frame moves the ones after it, never crowds them.
        next = std::max(next + options.every, std::chrono::steady_clock::now() + options.every / 2);
        // With every = 33 ms and the last due time at 0: drawn by 5, the next is due at 33; drawn
        // by 40, it is due at 56, since half of 33 rounds down to 16.
        return next;
    }
};

Result<std::unique_ptr<ScreenLoad>> ScreenLoad::start(const std::string& display, Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->rng.seed(options.seed);
    impl->next = std::chrono::steady_clock::now();
    OV_TRY(impl->window, ImageWindow::open(display, options.x, options.y, options.width, options.height));
    if (options.still) {
        // One draw with a share of 1 covers the whole region; no thread starts, so the
        // destructor's stop() has nothing to join.
        impl->options.changed_share = 1;
        (void)impl->draw();
    } else {
        auto* raw = impl.get();
        impl->ticker.start("ov-bench-load", [raw] { return raw->draw(); });
    }
    return std::unique_ptr<ScreenLoad>(new ScreenLoad(std::move(impl)));
}

ScreenLoad::ScreenLoad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenLoad::~ScreenLoad() { impl_->ticker.stop(); }

struct FineDetail::Impl {
    std::unique_ptr<ImageWindow> window;
};

Result<std::unique_ptr<FineDetail>> FineDetail::start(const std::string& display, const DetailPlace& place) {
    auto impl = std::make_unique<Impl>();
    OV_TRY(impl->window, ImageWindow::open(display, place.x, place.y, place.side, place.side));
    for (int y = 0; y < place.side; ++y)
        for (int x = 0; x < place.side; ++x) {
            const std::uint32_t level = detail_level(x, y, place);
            // One level in all three channels makes grey: 128 becomes 0x808080. The window is side
            // pixels wide, so side is also the row length.
            impl->window->pixels()[y * place.side + x] = level << 16 | level << 8 | level;
        }
    impl->window->show();
    return std::unique_ptr<FineDetail>(new FineDetail(std::move(impl)));
}

FineDetail::FineDetail(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FineDetail::~FineDetail() = default;

}  // namespace ov::line_bench
