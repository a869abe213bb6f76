// Handing the memory that malloc keeps free back to the system.
#pragma once

#include <cstddef>

namespace memory {

// malloc_trim(0): the free pages of every malloc arena go back to the system, not only the top
// of the main heap. Logs one line with the fall of the clients that freed them and the RSS
// before and after. Takes each arena's lock in turn while it walks it, so call it off the I/O
// threads and not often.
void ReturnFreedMemory(size_t highClients, size_t clients);

}  // namespace memory
