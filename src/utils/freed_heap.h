#pragma once
// The C library keeps the pages of freed heap memory for later allocations, spread over every
// thread's arena: a window that has let go of large structures (a start-up's loading, a closed
// web view) stays as large as at its peak. These hand such pages back to the system.
namespace tl {

/// Returns the free pages of every heap arena to the system now; nothing on a C library without
/// the call.
void releaseFreedHeap();
/// The same once `delayMs` have passed since the last request: deferred deletions and the
/// clean-up other threads do after a view goes have run by then, and a burst of requests trims
/// once.
void releaseFreedHeapSoon(int delayMs = 2000);

}  // namespace tl
