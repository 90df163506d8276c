// A thread's shelf of spare things (records, blocks) that a hot path makes
// and lets go at every call: the next call takes one back instead of
// allocating.
#pragma once

#include <cstddef>

namespace korvel {

// At most N things of type T, freed by `Free`. The shelf's own storage has
// no destructor, so that a thing let go by an exit handler after the
// thread's objects are gone still finds it; a guard, made with the first
// thing kept, frees what the shelf holds at thread exit and closes it, and
// a closed shelf keeps nothing more (the caller frees it).
template <typename T, std::size_t N, void (*Free)(T*) noexcept>
class ThreadShelf {
public:
    // False when the shelf is full or closed: the caller keeps `thing`.
    static bool keep(T* thing) noexcept {
        Slots& s = slots;
        if (s.closed || s.count == N) return false;
        if (!s.guarded) {
            (void)&guard;  // made with the thread's first kept thing
            s.guarded = true;
        }
        s.items[s.count++] = thing;
        return true;
    }

    // The thing kept last, or null.
    static T* take() noexcept {
        Slots& s = slots;
        return s.count == 0 ? nullptr : s.items[--s.count];
    }

    // The newest thing for which `look(thing)` says take, taken off; one
    // it says drop is freed on the way. Null when none is taken.
    enum class Look { pass, take, drop };
    template <typename Judge>
    static T* takeIf(Judge look) {
        Slots& s = slots;
        for (std::size_t k = s.count; k-- > 0;) {
            T* thing = s.items[k];
            const Look verdict = look(thing);
            if (verdict == Look::pass) continue;
            s.items[k] = s.items[--s.count];
            if (verdict == Look::take) return thing;
            Free(thing);
        }
        return nullptr;
    }

private:
    struct Slots {
        T* items[N];
        std::size_t count;
        bool closed;
        // The guard is made: reaching it again costs a call into the
        // thread's storage at every keep.
        bool guarded;
    };
    struct Guard {
        ~Guard() {
            Slots& s = slots;
            s.closed = true;
            while (s.count > 0) Free(s.items[--s.count]);
        }
    };
    static thread_local Slots slots;
    static thread_local Guard guard;
};

template <typename T, std::size_t N, void (*Free)(T*) noexcept>
thread_local typename ThreadShelf<T, N, Free>::Slots ThreadShelf<T, N, Free>::slots{};
template <typename T, std::size_t N, void (*Free)(T*) noexcept>
thread_local typename ThreadShelf<T, N, Free>::Guard ThreadShelf<T, N, Free>::guard;

}  // namespace korvel
