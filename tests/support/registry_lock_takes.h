#pragma once
// What a small array's storage adds to the array library's count of its
// lock's takes (korvel::kr::registryLockTakes) as the array is made and
// dropped: nothing where a dropped array is made again; under
// AddressSanitizer, which sees every array's storage freed, two: the block
// registry records the fresh block at its making and forgets it at its end,
// under the lock. And what a small array dropped in its call adds.
#include <cstddef>

namespace korvel::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStorageLockTakes = 2;
#else
inline constexpr std::size_t kStorageLockTakes = 0;
#endif

// What dropping a small array inside the call scope that records it adds:
// nothing where the array stays there as a spare for the next one the
// scope makes; under AddressSanitizer, which keeps no array for reuse, the
// take that forgets it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kDropInScopeLockTakes = 1;
#else
inline constexpr std::size_t kDropInScopeLockTakes = 0;
#endif

}  // namespace korvel::test
