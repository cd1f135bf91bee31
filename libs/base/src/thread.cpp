#include "ov/base/thread.h"

#include <pthread.h>

namespace ov {

namespace {
thread_local std::string t_name;
}

void set_this_thread_name(std::string_view name) {
    t_name.assign(name);
    // Linux keeps 15 characters and the terminator.
    std::string os_name(name.substr(0, 15));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& this_thread_name() { return t_name; }

}  // namespace ov
