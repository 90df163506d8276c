#pragma once
// What memory the machine could ever back: a block larger than physical
// memory plus swap is granted lazily by the kernel and ends the process
// through the out-of-memory killer once its pages are filled, so a size read
// from a damaged or hostile file is measured against this before anything
// is reserved.
#include <cstddef>

namespace korvel::platform {

// Physical memory plus swap in bytes (the largest size_t when the kernel
// does not say). Taken once: it does not change under a process.
std::size_t machineMemoryBytes();

}  // namespace korvel::platform
