// Giving up, before the first byte of input is read, every power the filter does not need.
#pragma once

namespace reduce {

// What the process may still do once confined. Everything else kills it with SIGSYS.
struct Powers {
    // Read standard input at an offset (pread) and move its offset (lseek), as well as read it.
    bool positioned_reads = false;
    // Wait for and wake other threads of the process (futex), and end a thread.
    bool threads = false;
};

// Confines every thread of the process, from now on, to reading standard input, writing
// standard output and standard error, waiting in poll, giving memory back, and exiting,
// plus the given powers. Threads must have finished starting (their set-up makes calls
// of its own). Returns false, leaving the process as it was, where the kernel offers no
// such confinement or the build has it turned off.
bool confine(Powers powers);

}  // namespace reduce
