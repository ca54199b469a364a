// Giving up, before the first byte of input is read, every power the filter does not need.
#pragma once

namespace reduce {

// What the process may still do once confined. Everything else kills it with SIGSYS.
struct Powers {
    // Read standard input at an offset (pread) and move its offset (lseek), as well as read it.
    bool positioned_reads = false;
    // Wait for and wake other threads of the process (futex, sched_yield), and end a thread.
    bool threads = false;
};

// Confines the calling thread, from now on, to reading standard input, writing standard
// output and standard error, waiting in poll, giving memory back, and exiting, plus the given
// powers; any call beyond them kills the whole process. Threads it starts from then on are
// confined too (but could not start: that takes calls of its own); each thread started
// before confines itself. Returns false, leaving the thread as it was, where the kernel
// offers no such confinement or the build has it turned off.
bool confine(Powers powers);

}  // namespace reduce
