// Reading a regular file with every core: blocks of it are summed up at once, each by a
// reducer of its own, and taken up in file order into the reducer that reads the rest, so
// that what it writes, and every fault it finds, is what it would have written and found
// reading the file alone.
//
// A block goes through four steps. A thread claims it (the next one, by counting), waits for
// its slot to be free (each slot holds one block at a time), reads it and sums it up
// (Reducer::summarize), and marks it done. Then whichever thread finds the next block in order
// done, while no other is taking blocks up, takes it up (Reducer::absorb) and those after it
// that are done: no thread waits on another to go on, and none takes a lock to claim a block,
// mark it done or take it up; the caller of read() takes blocks up too, as it finds them done.
// The thread that takes up fills the output a buffer at a time, and writes each buffer that it
// fills itself, from the cache that holds its bytes: it gives over taking up at the end of the
// block, and writes the buffer once the one before is written, while another thread takes up
// the next. Where a run's output is as large as its input, the writing is the one part done
// in series, and two threads write by turns. Threads that wait for a slot are woken by the
// caller of read(), or by a thread that has just written, or that waits for a buffer to be
// written, and never by the thread taking up otherwise.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "reducer.hpp"

namespace reduce {

// Where blocks come from: read_at reads up to size bytes at offset, returning the count read,
// 0 at the end of the input, or -1 with errno set. read_up_to is told where reading the input
// in order would stand: before each buffer of output is written, the offset just past the
// block whose lines filled it, and at the end, where reading stopped.
struct Source {
    ssize_t (*read_at)(void* context, char* buffer, std::size_t size, std::uint64_t offset);
    void (*read_up_to)(void* context, std::uint64_t offset);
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
    // Workers that will read source from offset on, in blocks of block_size bytes, and sum
    // them up with the given checks, each thread confining itself as it starts if confine is
    // set (see sandbox.hpp): where the caller cannot confine them all at once.
    Workers(std::size_t block_size, Source source, std::uint64_t offset, Checks checks,
            bool confine);

    // Starts up to `threads` threads, which once read() begins read the blocks and take up
    // those that are done into reducer, in order, as if it were fed them. out is reducer's
    // sink: from then until read() returns, each buffer of it that fills is written, through
    // out's drain, by the thread that filled it (the caller of read() or one of the threads),
    // while another fills one of spare's (as many as it holds of out's size). Fewer threads start
    // where the system gives no more (a limit on processes or on memory); where it gives none, none
    // do, and it returns false, out as it was: the input is then read in order. Returns once every
    // thread that could be made has started, and so has made every system call of its own start-up
    // (and confined itself, if it is to): until read(), they make no other, and the process can be
    // confined (sandbox.hpp). Once, and read() is to follow.
    bool start(std::size_t threads, Reducer& reducer, Sink& out, std::span<char> spare);

    // Stops and joins the threads.
    ~Workers();

    std::size_t threads() const { return made_; }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Takes up the blocks into the reducer until a read comes to the end of the input, a read
    // fails, or the reducer stops at a fault; the threads do most of it, as they finish
    // blocks, and this thread whenever it finds the next block done and no other taking up,
    // and wakes those that wait for a slot. The writes are the ones reading in order makes,
    // in its order, each at the input offset it has there, whichever thread makes it. Returns where
    // reading stopped, the input moved there (read_up_to) and its sink draining as before: the
    // reducer's fault, if any, is in the block that ends there. Every thread has ended by then.
    // Once.
    Stop read();

  private:
    struct Slot;
    struct Thread;
    bool map(std::size_t threads);
    void unmap();
    char* stack(std::size_t i) const;
    bool launch();
    void join();
    void work(Thread& thread);
    Slot& slot_of(std::uint64_t block) const;
    bool wait_for_slot(std::uint64_t block);
    void finish_block(Slot& slot, std::uint64_t block, Thread& thread);
    void leave_block();
    void offer_to_take_up(std::size_t me);
    bool next_is_done() const;
    bool take_up_in_order(std::size_t me);
    bool take_up(Slot& slot, std::uint64_t block);
    bool take_up(Reducer& reducer, Slot& slot);
    void end_taking_up(const Stop& stop);
    void ask_to_wake();
    bool wake_waiters(std::unique_lock<std::mutex>& hold);
    static void hand_over(void* workers, const char* data, std::size_t size);
    std::size_t own_turns(std::size_t me, std::uint64_t* turns = nullptr) const;
    void write_own(std::size_t me, std::unique_lock<std::mutex>& hold, bool all);
    void await_turn(std::uint64_t piece) const;
    void move_input(std::uint64_t offset);

    static constexpr std::uint64_t kNoBlock = UINT64_MAX;
    // The threads that take up, as they name themselves: thread i of threads_, or the caller
    // of read().
    static constexpr std::size_t kCaller = SIZE_MAX;
    // How many times a thread that waits for its turn to write looks before it lets another
    // have the processor: on x86-64, where each look is a pause, longer than a buffer's write.
    static constexpr int kSpins = 16384;

    const std::size_t block_size_;
    const Source source_;
    const std::uint64_t start_;  // the offset of block 0
    const Checks checks_;
    const bool confine_;

    // What is made before the threads start, and is theirs alone once they have: the slots,
    // each thread's own reducer and sink, the slots' buffers and the threads' stacks, in one
    // mapping (memory.hpp).
    Mapping memory_;
    Slot* slots_ = nullptr;  // block i is in slot i % slot_count_
    std::size_t slot_count_ = 0;
    Thread* threads_ = nullptr;
    std::size_t capacity_ = 0;  // the threads there is memory for
    char* stacks_ = nullptr;    // their stacks, if not the default, each above a page that faults
    std::size_t stack_size_ = 0;

    // Claiming: a thread claims the next block by counting it off, with no lock. Blocks are
    // claimed in order, and at most slot_count_ blocks are claimed and not yet taken up, as
    // each thread claims its next only once its last is done, and there are two slots a thread.
    struct Claims {
        std::atomic<std::uint64_t> next{0};         // the next block to claim
        std::atomic<std::uint64_t> last{kNoBlock};  // none after it is read: it came up short
    } claims_;

    // Taking up: the blocks done are taken up in order, each once, by one thread at a time (the
    // taker): any thread that finds the next one done while no other is taking up becomes it.
    // Each thread marks what it does (a block done, taking up given over) with an exchange
    // before it looks at what the other marks, so that of a thread that finishes the next block
    // as the taker gives over, one sees the other's mark, and takes the block up. (An exchange,
    // not a store: qemu-user, running AArch64 code on x86-64, lets a load-acquire pass a
    // store-release before it, but no load passes an atomic read-modify-write.)
    struct TakeUp {
        std::atomic<Reducer*> into{nullptr};  // where blocks go, set before any thread is made
        std::atomic<std::uint64_t> taken{0};  // blocks taken up: block `taken` is next
        // 1 while a thread is the taker. A word, not a bool: some processors (RISC-V) have no
        // compare-and-swap of a byte, which would then need libatomic.
        std::atomic<unsigned> taker{0};
        std::size_t holder = 0;         // the taker's: which thread it is
        std::atomic<bool> over{false};  // taking up has stopped, at stop
        Stop stop{};                    // set once, under lock_, before over
    } take_up_;

    // Ending: the caller of read() returns once taking up is over and no thread is at work on
    // a block, so that none will read any more. A thread counts itself busy before it looks
    // whether taking up is over.
    std::atomic<std::size_t> busy_{0};

    // Waking. A thread whose slot still holds an earlier block waits on the slot's condition
    // variable, counted in waiting. Waking it is a system call, which on a virtual machine can
    // cost as much as taking up a fifth of a block, so the taker leaves it to the caller of
    // read(), or to itself once it has written or while it waits for a buffer to be (Writes):
    // from the first block it takes up while a thread waits (unwoken), it asks once that block
    // and batch - 1 more are taken up, and the caller (or a thread that has just written) then
    // wakes the threads waiting for the slots of the blocks taken up since the last time
    // (those from woken on). That ask is what makes sure every waiter is woken: the waiter for
    // the next block to take up waits for a slot freed at least batch blocks before (there are
    // more slots than that), so it is asked for before the taker can need that block. The taker
    // asks once more when it gives over, for the blocks since the last ask: that one only wakes
    // their waiters sooner, and the blocks done in the other slots keep the taker busy meanwhile.
    struct Wakes {
        std::atomic<std::size_t> waiting{0};
        std::uint64_t batch = 1;
        std::uint64_t unwoken = kNoBlock;  // the taker's
        bool asked = false;                // under lock_
        std::uint64_t woken = 0;           // under lock_
    } wakes_;

    // Writing. The taker notes each buffer of output that fills as a piece, with where the
    // input stands as it fills (past the block being taken up) and itself as the piece's
    // writer, and goes on in another buffer that is written out: where there is none, it
    // writes its own pieces as they become due, and waits for the others'. Once it gives over,
    // at the end of a block, it writes its pieces; a piece larger than a buffer, which is not
    // one of them, at once. The pieces are written in order, by turns: each by its writer once
    // written counts every piece before it, and after moving the input to where the piece's
    // says, and nothing else moves the input meanwhile: what is on disk, and the input's
    // offset, are at every moment what reading in order has at some moment. Under lock_, but
    // for what the writer of the piece whose turn it is keeps alone.
    struct Writes {
        static constexpr std::size_t kBuffers = 4;
        Sink* out = nullptr;
        Sink::Outlet outlet{};      // out's own: where the pieces are written
        char* buffers[kBuffers]{};  // out's, then spare's
        std::size_t count = 0;
        std::uint64_t used[kBuffers]{};  // 1 + the last piece each was noted as (0: none)
        struct Piece {
            const char* data;
            std::size_t size;
            std::uint64_t offset;
            std::size_t filler;  // the taker that filled it, which writes it
        };
        static constexpr std::size_t kPieces = kBuffers + 1;
        Piece pieces[kPieces];     // those noted and not yet written, and no more can be
        std::uint64_t handed = 0;  // the pieces noted
        std::atomic<std::uint64_t> written{0};  // and written: whose turn it is
        std::uint64_t offset = 0;               // the taker's
        std::uint64_t moved = 0;  // the writer's whose turn it is: where the input was moved
    } writes_;

    // Starting and ending, under lock_: launch makes the threads, and waits until the last to
    // start, once launched_ says made_ is final, tells it so. Each thread then waits until
    // read() begins, or the threads are to end (begun_, with no lock, then end_), and ends
    // once it has no more blocks to read.
    std::mutex lock_;
    std::condition_variable caller_;  // for the caller of start() and read(): a thread
                                      // started, blocks to take up, an ask to wake, or the end
    std::size_t made_ = 0;
    bool launched_ = false;
    std::size_t started_count_ = 0;
    std::atomic<bool> begun_{false};
    bool end_ = false;
    bool joined_ = false;  // the caller's: every thread made has ended, and been joined
};

}  // namespace reduce
