// Reading a regular file with every core: blocks of it are reduced at once, each by a
// reducer of its own, and the reducer that reads the rest takes up their results in file
// order, so that what it writes, and every fault it finds, is what it would have written
// and found reading the file alone. The thread that finishes the block next in order takes
// it up, and those after it that are done: no thread waits on another to go on, and none
// takes a lock to claim a block, hand it on or take it up. Threads that wait for a slot to
// read their next block into are woken by the caller of take_up, which has nothing else to
// do, and not by the thread taking up, whose work is the one part done in series.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "reducer.hpp"

namespace reduce {

// Where blocks come from: read_at reads up to size bytes at offset, returning the count
// read, 0 at the end of the input, or -1 with errno set. taking is told, before each block is
// taken up, the offset just past it: where reading the input in order would stand by then.
struct Source {
    ssize_t (*read_at)(void* context, char* buffer, std::size_t size, std::uint64_t offset);
    void (*taking)(void* context, std::uint64_t offset);
    void* context;
};

// Where reading in parallel stopped.
struct Stop {
    std::uint64_t offset;  // where the rest of the input, if any, is to be read from
    int read_error;        // errno of the read that failed at offset, or 0
    bool at_end;           // a read came to the end of the input there
};

class Workers {
  public:
    // Starts up to `threads` threads that read source from offset on, in blocks of block_size
    // bytes, and reduce them, each as soon as it has started, confined first if confine is set
    // (see sandbox.hpp), and so having made every system call of its own set-up before.
    // Fewer start where the system gives no more (a limit on processes or on address space),
    // and where it gives none, there are no workers (null): the input is then read in order.
    // Returns once every thread that could be made has started.
    static std::unique_ptr<Workers> start(std::size_t threads, std::size_t block_size,
                                          Source source, std::uint64_t offset, bool confine);

    // Stops and joins the threads.
    ~Workers();

    std::size_t threads() const { return threads_.size(); }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Takes up the blocks into reducer in order, as if it were fed them, until a read comes
    // to the end of the input, a read fails, or reducer stops at a fault; the threads do
    // most of it, as they finish blocks, and reducer's sink drains on theirs, while this
    // thread wakes those that wait for a slot. Returns where reading stopped: the reducer's
    // fault, if any, is in the block that ends there. Once.
    Stop take_up(Reducer& reducer);

  private:
    struct Slot;
    struct Thread;
    struct Free {
        void operator()(char* p) const;
    };
    struct Unmap {
        std::size_t size;
        void operator()(char* p) const;
    };
    Workers(std::size_t threads, std::size_t block_size, Source source, std::uint64_t offset,
            bool confine);
    char* stack(std::size_t i) const;
    bool launch();
    void work(Thread& thread);
    bool wait_for_slot(std::uint64_t block);
    void reduce_block(Slot& slot, std::uint64_t block, Thread& thread);
    void take_up_what_is_done();
    bool next_is_done() const;
    void take_up_in_order();
    void ask_to_wake();
    void wake_waiters(std::unique_lock<std::mutex>& hold);
    bool take_up(Slot& slot, std::uint64_t block, Stop& stop);
    bool take_up(Reducer& reducer, Slot& slot);
    void finish(const Stop& stop);
    void leave_block();

    std::size_t block_size_;
    Source source_;
    std::uint64_t start_;  // the offset of block 0
    bool confine_;
    std::unique_ptr<char[], Free> memory_;   // the slots' buffers
    std::unique_ptr<char[], Unmap> stacks_;  // the threads' stacks, if not the default
    std::size_t stack_size_ = 0;
    std::vector<std::unique_ptr<Slot>> slots_;      // block i is in slot i % slots_.size()
    std::vector<std::unique_ptr<Thread>> threads_;  // each thread's own, made before it starts

    // What the threads share. A block is claimed, reduced, marked done in its slot and taken
    // up without a lock: the lock and its conditions are only for waiting, by a thread whose
    // slot is not free yet, by the caller of take_up, and by threads that have no more to do.
    std::atomic<std::uint64_t> next_{0};           // the next block to be claimed
    std::atomic<std::uint64_t> taken_up_{0};       // the blocks taken up, in order
    std::atomic<std::uint64_t> last_{UINT64_MAX};  // no block after this one is to be read
    std::atomic<Reducer*> reducer_{nullptr};  // what they are taken up into, once take_up has begun
    // 1 while a thread is taking blocks up. A word, not a bool: some processors (RISC-V) have
    // no compare-and-swap of a byte, which would then need libatomic.
    std::atomic<unsigned> taking_{0};
    std::atomic<bool> over_{false};        // taking up has stopped, at stop_at_
    std::atomic<std::size_t> busy_{0};     // threads at work on a block
    std::atomic<std::size_t> waiting_{0};  // threads waiting for a slot
    Stop stop_at_{};
    // Waking a thread is a system call, which on a virtual machine can cost as much as taking
    // up a fifth of a block. The thread taking up leaves it to the caller of take_up: from
    // the first block it takes up while a thread waits (unwoken_, its own), it asks once that
    // block and wake_batch_ - 1 more are taken up, or when it stops taking up; the caller then
    // wakes the threads waiting for the slots of the blocks taken up since it last did
    // (those before woken_). A thread woken so finds its slot free a few blocks later than it
    // could have, while the blocks done in the other slots keep the one taking up busy.
    static constexpr std::uint64_t kNoBlock = UINT64_MAX;
    const std::uint64_t wake_batch_;
    std::uint64_t unwoken_ = kNoBlock;
    bool wake_asked_ = false;  // under lock_
    std::uint64_t woken_ = 0;  // the caller's own

    std::mutex lock_;
    std::condition_variable work_;  // the threads are to stop
    std::condition_variable done_;  // the threads have started, reading is over, or wake_asked_
    std::size_t started_ = 0;       // threads that have started
    std::size_t made_ = SIZE_MAX;   // threads made, once all that could be are
    bool stop_ = false;             // the threads are to end
};

}  // namespace reduce
