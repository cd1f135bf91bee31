/*
 * Builds the shell's configuration from fixed identity and window values and the caller's storage
 * folder. build_app_context keeps a Job on its own stack, passes its address to a new thread and
 * joins that thread before it reads the result, so the job needs no lock but must not go out of
 * scope earlier.
 */
#include "app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ov/base/thread.h"
#include "ov/host_lib/app_handle.h"
#include "ov/host_lib/heartbeat.h"

namespace ov::host_app {

platform::shell::AppConfig make_app_context(const std::filesystem::path& storage_dir) {
    platform::shell::AppConfig c;
    c.identifier = std::string(host_lib::kAppIdentifier);
    c.product_name = "Orvendal Host";
    c.version = std::string(host_lib::kHostVersion);
    c.window = {.label = "main",
                .title = "Orvendal Host",
                .path = "/",
                .width = 480,
                .height = 520,
                .min_width = 360,
                .min_height = 420,
                .visible = true,
                // The page's own dark background, so that the window is not
                // white while the page loads.
                .background = platform::shell::Colour{7, 7, 9}};
    c.default_icon = default_window_icon();
    c.pages = &stored_page_files();
    c.storage_dir = storage_dir.string();
    return c;
}

namespace {

// config stays empty unless the build succeeds, which is how the caller learns of a failure.
struct Job {
    std::filesystem::path storage_dir;
    std::optional<platform::shell::AppConfig> config;
};

void* build_on_thread(void* arg) {
    auto* job = static_cast<Job*>(arg);
    ov::set_this_thread_name("ov-app-context");
    // An exception leaving a thread's start function would end the process through std::terminate,
    // before the notice and the chosen exit status.
    try {
        job->config = make_app_context(job->storage_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the application context failed while being created: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "the application context failed while being created\n");
    }
    return nullptr;
}

}  // namespace

Result<platform::shell::AppConfig> build_app_context(const std::filesystem::path& storage_dir) {
    Job job{storage_dir, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int err = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread{};
    // The pthread calls return their error number instead of setting errno, so err carries the
    // first failure, and no thread is started with a smaller stack.
    if (err == 0) err = pthread_create(&thread, &attr, build_on_thread, &job);
    pthread_attr_destroy(&attr);
    if (err != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
    pthread_join(thread, nullptr);
    if (!job.config) std::exit(101);
    return std::move(*job.config);
}

}  // namespace ov::host_app
