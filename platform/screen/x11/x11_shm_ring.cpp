#include "x11_shm_ring.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "x11_connection.h"

namespace ov::platform::screen::x11 {

ShmSegment::~ShmSegment() {
    if (image != nullptr) {
        image->data = nullptr;  // the segment is not Xlib's to free
        XDestroyImage(image);
    }
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
}

void ShmRing::detach_all() {
    for (auto& segment : segments_)
        if (segment->attached) {
            XShmDetach(display_, &segment->shm);
            segment->attached = false;
        }
    XSync(display_, False);
    segments_.clear();
}

Result<std::shared_ptr<ShmSegment>> ShmRing::make_segment() {
    auto segment = std::make_shared<ShmSegment>();
    const int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    const int depth = DefaultDepth(display_, screen);
    segment->image = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &segment->shm, width_, height_);
    if (segment->image == nullptr) return fail("XShmCreateImage failed");
    if (segment->image->bits_per_pixel != 32 || visual->red_mask != 0xff0000 || visual->blue_mask != 0xff)
        return fail("X screen is not 32-bit BGR (depth " + std::to_string(depth) + ")");
    const std::size_t bytes = static_cast<std::size_t>(segment->image->bytes_per_line) * segment->image->height;
    segment->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->shm.shmid < 0) return fail(Error::from_errno("shmget", errno));
    segment->shm.shmaddr = static_cast<char*>(shmat(segment->shm.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with its last user,
    // even if this process dies.
    shmctl(segment->shm.shmid, IPC_RMID, nullptr);
    if (segment->shm.shmaddr == reinterpret_cast<char*>(-1)) return fail(Error::from_errno("shmat", errno));
    segment->image->data = segment->shm.shmaddr;
    segment->shm.readOnly = False;
    ErrorTrap trap(display_);
    XShmAttach(display_, &segment->shm);
    if (trap.sync() != 0) return fail("XShmAttach failed: " + trap.describe());
    segment->attached = true;
    segments_.push_back(segment);
    return segment;
}

Result<std::shared_ptr<ShmSegment>> ShmRing::take() {
    for (auto& segment : segments_) {
        // Only the ring holds it: the reader is done with it. The fence pairs
        // with the release of the reader's last handle, so its reads are
        // over before the server writes the next picture there.
        if (segment.use_count() != 1) continue;
        std::atomic_thread_fence(std::memory_order_acquire);
        return segment;
    }
    if (segments_.size() >= max_segments_) return std::shared_ptr<ShmSegment>{};
    return make_segment();
}

}  // namespace ov::platform::screen::x11
