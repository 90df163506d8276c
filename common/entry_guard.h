#pragma once
// How an exported entry is defined. A C++ exception that leaves a library
// through a C entry ends its caller (std::terminate, or a frame of C code
// that cannot unwind), so no entry is written by hand as an exported
// function: each is a one-instruction jump, made here, to a body of one of
// the kinds below, and leaves a mark (its name in the non-loaded section
// .korvel_entries) that the entry guard (tools/check_entry_guards.py, run
// as a test on every build) reads beside each library's exports. An export
// without a mark was defined otherwise, and fails the check.
//
//   KORVEL_GUARDED_ENTRY(exported, body, failure)
//       `body` (a function of the entry's signature) runs under the guard:
//       std::bad_alloc (and std::length_error, a size no container can
//       hold), and every other exception, become the entry's failure result
//       (errno ENOMEM for memory, ECANCELED for the rest);
//       korvel::FailureByCause{memory, other} gives one result for each,
//       and a function's address a result no template argument can hold
//       (a text).
//       A body taking an argument list ("..."), which no template can pass
//       on, is declared noexcept and runs its work in korvel::runGuarded,
//       which answers as above; the export jumps to it directly.
//   KORVEL_FORWARDING_ENTRY(exported, body)
//       `body` forwards to an entry of another library, defined there
//       through one of these, whose failure form (a result, or the
//       environment's raised error) passes through untouched.
#include <cerrno>
#include <new>
#include <stdexcept>
#include <type_traits>

// The exported symbol jumps to the body through a constant of the library's
// own, so arguments of every kind (floating, pointer, argument lists) and
// the result pass untouched. Built with control-flow protection, each
// export starts with its landing pad.
#if defined(__CET__) && (__CET__ & 1)
#define KORVEL_THUNK_LANDING "\tendbr64\n"
#else
#define KORVEL_THUNK_LANDING ""
#endif
#define KORVEL_THUNK(exported, body)                                                     \
    extern "C" {                                                                         \
    __attribute__((visibility("hidden"))) extern decltype(&body) const                   \
        korvel_fwd_##exported;                                                           \
    }                                                                                    \
    decltype(&body) const korvel_fwd_##exported = &body;                                 \
    __asm__(".pushsection .text\n"                                                       \
            ".globl " #exported "\n"                                                     \
            ".type " #exported ", @function\n"                                           \
            ".p2align 4\n" #exported ":\n" KORVEL_THUNK_LANDING                          \
            "\tjmp *korvel_fwd_" #exported "(%rip)\n"                                    \
            ".size " #exported ", .-" #exported "\n"                                     \
            ".popsection\n");

// The mark the entry guard reads: "kind name", one string per entry.
#define KORVEL_ENTRY_MARK(kind, exported)                                                \
    __asm__(".pushsection .korvel_entries,\"\",@progbits\n"                              \
            ".asciz \"" kind " " #exported "\"\n"                                        \
            ".popsection\n");

namespace korvel {

// A failure result told by its cause, for an interface whose codes tell
// memory apart (a COM HRESULT: E_OUTOFMEMORY, E_UNEXPECTED).
template <class R>
struct FailureByCause {
    R memory;
    R other;
};

template <class R, class F>
constexpr R failureFor(const F& failure, bool memory) {
    if constexpr (std::is_same_v<F, FailureByCause<R>>) return memory ? failure.memory : failure.other;
    else if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) return failure();
    else return R(failure);
}

// Runs `body` and answers its result, or the failure after any exception
// (errno ENOMEM for memory, ECANCELED for the rest).
template <class R, class F, class Body>
R runGuarded(const F& failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return failureFor<R>(failure, true);
    } catch (const std::length_error&) {
        // A size past what a container can hold is memory that cannot be had.
        errno = ENOMEM;
        return failureFor<R>(failure, true);
    } catch (...) {
        errno = ECANCELED;
        return failureFor<R>(failure, false);
    }
}

template <auto Body, auto Failure, class R, class... A>
struct GuardedCall {
    static R call(A... a) noexcept {
        if constexpr (std::is_void_v<R>) {
            runGuarded<int>(0, [&] {
                Body(a...);
                return 0;
            });
        } else {
            return runGuarded<R>(Failure, [&]() -> R { return Body(a...); });
        }
    }
};

template <auto Body, auto Failure, class F = decltype(Body)>
struct GuardedEntry;

template <auto Body, auto Failure, class R, class... A>
struct GuardedEntry<Body, Failure, R (*)(A...)> : GuardedCall<Body, Failure, R, A...> {};

template <auto Body, auto Failure, class R, class... A>
struct GuardedEntry<Body, Failure, R (*)(A...) noexcept> : GuardedCall<Body, Failure, R, A...> {};

// A body with an argument list guards itself: the export jumps to it.
template <auto Body, auto Failure, class R, class... A>
struct GuardedEntry<Body, Failure, R (*)(A..., ...) noexcept> {
    static constexpr auto& call = *Body;
};

}  // namespace korvel

#define KORVEL_GUARDED_ENTRY(exported, body, failure)                                   \
    KORVEL_THUNK(exported, (::korvel::GuardedEntry<&body, failure>::call))               \
    KORVEL_ENTRY_MARK("guarded", exported)

#define KORVEL_FORWARDING_ENTRY(exported, body)                                         \
    KORVEL_THUNK(exported, (body))                                                       \
    KORVEL_ENTRY_MARK("forwards", exported)
