/*
 * Serves one text to other X clients as the owner of CLIPBOARD and PRIMARY, from a thread that
 * lives as long as the display connection and the writer. A write leaves its text under the mutex,
 * wakes the thread through an eventfd and waits for an answer. The thread claims both selections,
 * reports the result through the condition variable, and then answers paste requests from its own
 * copy of the text. Between the constructor and the join in the destructor, only that thread talks
 * to the X connection.
 */
#include "ov/platform/x11/xlib.h"
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ov/base/log.h"
#include "ov/base/thread.h"
#include "ov/platform/clipboard/clipboard_writer.h"
#include "ov/platform/x11/connection.h"

namespace ov::platform::clipboard {

namespace {

const ov::log::Target kLog{"orvendal_platform_clipboard::x11"};

// Longer than the 1 s limit of the poll in serve(), so a write is picked up in time even if its
// wake-up does not get through.
constexpr auto kOwnTimeout = std::chrono::seconds(5);

class X11ClipboardWriter final : public ClipboardWriter {
public:
    // Takes over both the connection and wake_fd; the destructor closes the descriptor.
    X11ClipboardWriter(std::unique_ptr<x11::Connection> conn, int wake_fd) : conn_(std::move(conn)), wake_fd_(wake_fd) {
        Display* dpy = conn_->get();
        window_ = XCreateSimpleWindow(dpy, conn_->root(), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
        targets_ = XInternAtom(dpy, "TARGETS", False);
        utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
        text_ = XInternAtom(dpy, "TEXT", False);
        plain_ = XInternAtom(dpy, "text/plain;charset=utf-8", False);
        // The extended size is 0 when the server lacks big requests, and the plain limit applies
        // then. Both are counted in units of 4 bytes.
        long max = XExtendedMaxRequestSize(dpy);
        if (max == 0) max = XMaxRequestSize(dpy);
        // Property data beyond one request would need the incremental
        // protocol; keep well under the limit.
        max_bytes_ = static_cast<std::size_t>(max) * 4 - 1024;
        XFlush(dpy);
        // Started last, because serve() uses the window and atoms set above. Members declared
        // after thread_ are already initialised when the constructor body runs.
        thread_ = ov::spawn_thread("ov-clipboard", [this] { serve(); });
    }

    ~X11ClipboardWriter() override {
        // The flag is set before the wake-up, so the woken loop sees it. The join must come before
        // the X calls and the close below, since the thread uses both the connection and the
        // descriptor.
        stopping_.store(true);
        wake();
        if (thread_.joinable()) thread_.join();
        XDestroyWindow(conn_->get(), window_);
        XFlush(conn_->get());
        close(wake_fd_);
    }

    Status write_text(std::string_view text) override {
        if (text.size() > max_bytes_) return fail("set clipboard text: the text is larger than one X request");
        std::unique_lock lock(mu_);
        // A newer write replaces a text not yet taken. If writes 4 and 5 are both waiting, the
        // thread takes the text of 5 and sets answered_ to 5, which releases both callers.
        pending_ = std::string(text);
        has_pending_ = true;
        const auto ticket = ++requested_;
        wake();
        // The wait releases the mutex, which the thread needs to fetch the text. After a timeout
        // the text stays pending, so the thread may still publish it later.
        if (!done_cv_.wait_for(lock, kOwnTimeout, [&] { return answered_ >= ticket; }))
            return fail("set clipboard text: the clipboard thread did not answer");
        if (!own_error_.empty()) return fail("set clipboard text: " + own_error_);
        return {};
    }

private:
    void wake() {
        // An eventfd takes an 8-byte integer and adds it to its counter, so several wake-ups
        // before one read merge into one.
        std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }

    // On the serving thread: take over both selections with the new text.
    void take_ownership() {
        Display* dpy = conn_->get();
        std::string text;
        std::uint64_t ticket;
        {
            std::lock_guard lock(mu_);
            // The loop calls this on each pass, mostly with nothing to do.
            if (!has_pending_) return;
            text = std::move(pending_);
            has_pending_ = false;
            // Read under the same lock as the text, so a write that arrives during the X calls
            // below is not counted as answered.
            ticket = requested_;
        }
        text_value_ = std::move(text);
        XSetSelectionOwner(dpy, clipboard_, window_, CurrentTime);
        XSetSelectionOwner(dpy, XA_PRIMARY, window_, CurrentTime);
        // XSetSelectionOwner does not tell whether the claim held, so the owner is read back from
        // the server.
        const bool owned = XGetSelectionOwner(dpy, clipboard_) == window_;
        owns_clipboard_ = owned;
        owns_primary_ = XGetSelectionOwner(dpy, XA_PRIMARY) == window_;
        std::lock_guard lock(mu_);
        // Only CLIPBOARD decides the outcome of the write; failing to get PRIMARY is recorded in
        // owns_primary_ but not reported.
        own_error_ = owned ? "" : "another client kept the CLIPBOARD selection";
        answered_ = ticket;
        done_cv_.notify_all();
    }

    // Sends a reply to each request, also to refuse it, so that the pasting client is not left
    // waiting. The data must be in the requestor's property before the notification goes out.
    void answer(const XSelectionRequestEvent& req) {
        Display* dpy = conn_->get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        // Obsolete clients name no property: answer in the target's name.
        Atom property = req.property == None ? req.target : req.property;
        const bool ours = (req.selection == clipboard_ && owns_clipboard_) ||
                          (req.selection == XA_PRIMARY && owns_primary_);
        // None means refused, and stays so unless one of the branches below stores data.
        reply.property = None;
        if (ours && req.target == targets_) {
            // Xlib takes format 32 data as an array of long, the size of an Atom, so the array can
            // be passed as it is.
            Atom offered[] = {targets_, utf8_, XA_STRING, text_, plain_};
            XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 5);
            reply.property = property;
        } else if (ours && (req.target == utf8_ || req.target == XA_STRING || req.target == text_ ||
                            req.target == plain_)) {
            // The bytes are the same for each text target and only the type differs; a request for
            // TEXT is answered as UTF8_STRING.
            const Atom type = req.target == XA_STRING ? XA_STRING : (req.target == plain_ ? plain_ : utf8_);
            XChangeProperty(dpy, req.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_value_.data()),
                            static_cast<int>(text_value_.size()));
            reply.property = property;
        }
        // With an empty event mask the server sends the event to the client that created the
        // requestor window.
        XSendEvent(dpy, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    }

    void serve() {
        Display* dpy = conn_->get();
        while (!stopping_.load()) {
            // Empties Xlib's own queue first: events already read from the socket would not make
            // poll return.
            while (XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == SelectionRequest) {
                    answer(ev.xselectionrequest);
                } else if (ev.type == SelectionClear) {
                    // Another client took it: it serves the selection now.
                    if (ev.xselectionclear.selection == clipboard_) owns_clipboard_ = false;
                    if (ev.xselectionclear.selection == XA_PRIMARY) owns_primary_ = false;
                }
            }
            // Runs after the queue is drained, so a SelectionClear already received for an earlier
            // loss cannot reset the ownership claimed here.
            take_ownership();
            XFlush(dpy);
            if (conn_->lost()) {
                kLog.warn("clipboard display connection lost", "display", conn_->name());
                std::lock_guard lock(mu_);
                own_error_ = "the display connection is lost";
                // Marks all requests so far as answered, so waiting writers fail at once instead
                // of running into the timeout.
                answered_ = requested_;
                done_cv_.notify_all();
                return;
            }
            pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            // The 1000 ms limit makes the loop look at Xlib's queue, the pending text and the
            // connection again even when neither descriptor becomes readable.
            if (::poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) {
                // Reading resets the counter; otherwise poll would return at once on each pass.
                std::uint64_t n;
                (void)::read(wake_fd_, &n, sizeof n);
            }
        }
    }

    std::unique_ptr<x11::Connection> conn_;
    int wake_fd_;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, text_ = 0, plain_ = 0;
    std::size_t max_bytes_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // Serving thread only.
    std::string text_value_;
    // True from a confirmed claim until a SelectionClear arrives; answer() refuses requests for a
    // selection whose flag is false.
    bool owns_clipboard_ = false;
    bool owns_primary_ = false;

    // Guards the members declared below it.
    std::mutex mu_;
    std::condition_variable done_cv_;
    std::string pending_;
    bool has_pending_ = false;
    // Ticket numbers: requested_ counts the writes, and answered_ is the latest one dealt with,
    // never above requested_.
    std::uint64_t requested_ = 0;
    std::uint64_t answered_ = 0;
    std::string own_error_;
};

}  // namespace

Result<std::unique_ptr<ClipboardWriter>> make_x11_clipboard_writer(const std::string& display_name) {
    auto conn = x11::Connection::open(display_name);
    if (!conn) return fail(std::move(conn).error().context("open the clipboard display"));
    // Non-blocking, so neither a read of a zero counter nor a write to a full one can stall a
    // thread.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(Error::from_errno("clipboard wake-up", errno));
    return std::unique_ptr<ClipboardWriter>(std::make_unique<X11ClipboardWriter>(std::move(*conn), fd));
}

}  // namespace ov::platform::clipboard
