#pragma once
// Running a call on a thread with a stack of a given size, as small as a
// host's thread may have: recursion as deep as a file makes it shows there
// as a crash, and a bound that follows the stack shows its reach.
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace korvel::test {

// body's result, or 126 when there is no such thread.
inline int onStack(std::size_t bytes, const std::function<int()>& body) {
    struct Run {
        const std::function<int()>* body;
        int result = 125;
    } run{&body};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* r = static_cast<Run*>(p);
            r->result = (*r->body)();
            return nullptr;
        },
        &run);
    pthread_attr_destroy(&attr);
    if (made != 0) return 126;
    pthread_join(thread, nullptr);
    return run.result;
}

}  // namespace korvel::test
