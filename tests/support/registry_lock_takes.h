#pragma once
// What a small array's storage adds to the array library's count of its
// lock's takes (korvel::kr::registryLockTakes) as the array is made and
// dropped: nothing where a dropped array is made again; under
// AddressSanitizer, which sees every array's storage freed, two: the block
// registry records the fresh block at its making and forgets it at its end,
// under the lock.
#include <cstddef>

namespace korvel::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStorageLockTakes = 2;
#else
inline constexpr std::size_t kStorageLockTakes = 0;
#endif

}  // namespace korvel::test
