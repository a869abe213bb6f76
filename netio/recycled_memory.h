// Asio keeps, per thread, the last coroutine frame and the last operation it freed, and hands that
// block to the next one made there when it fits, however much larger it is. A connection's
// long-lived frames, made right after its handshake, would each take over a block the handshake
// left behind (the HTTP handler's frame, the request read's operation) and hold it, oversized,
// for as long as the connection stays idle.
#pragma once

namespace netio {

// Gives the blocks this thread keeps for its next coroutine frame and its next operation back to
// the heap, so that what is made next takes only the memory it needs. Call on an I/O thread,
// before making what outlives the call that made the blocks; it costs a few heap calls.
void ReleaseRecycledMemory();

}  // namespace netio
