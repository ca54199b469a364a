#include "parallel.hpp"

#include <limits.h>  // PTHREAD_STACK_MIN
#include <pthread.h>
#include <sched.h>
#include <string.h>  // memrchr
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "memory.hpp"
#include "sandbox.hpp"

namespace reduce {

namespace {

// Each thread's stack. Summing up a block takes a few KiB of it; the rest is a wide margin.
// The default, the limit on the main thread's stack (often 8 MiB), would take that much
// address space for each thread, where a limit on address space may not have it. Sanitizers'
// code takes more, and gets the default, which pthread_create maps itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStack = 0;
#else
constexpr std::size_t kStack = 256 << 10;
#endif

// Tells the processor that this thread is waiting in a loop: it then spends less power, and
// leaves the loop with no penalty once what it waits for has come.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
    asm volatile("yield");
#endif
}

}  // namespace

// A block of the input and what its reducer made of it. Its whole lines are those after its
// first line feed, up to its last; the bytes before and after them belong to lines that it
// shares with the blocks before and after, and are left to the reducer that takes it up.
struct Workers::Slot {
    char* data = nullptr;     // a page follows and one comes before, that summarize may read
    char* written = nullptr;  // the lines of the runs that its summary closed
    std::atomic<std::uint64_t> done{0};  // 1 + the block, once it is read and summed up
    std::condition_variable free;        // the block it held has been taken up
    std::size_t size = 0;                // bytes read
    int read_error = 0;                  // errno of a read that failed at the block's start
    std::size_t lines_begin = 0;         // where its whole lines begin: after its first line
    std::size_t lines_end = 0;           // feed; and end: after its last (0: it has none)
    BlockSummary summary;
};

// What a thread owns: its reducer and the sink that takes what it writes. They are made, and
// their memory taken, before the thread starts, so that the thread allocates nothing at all:
// the first allocation of a thread would give it an arena of its own, 64 MiB of address
// space. What the thread writes goes to the slot of its block, which has room for it (a run's
// line is never longer than its lines); if it had not, the block's lines would be read again
// by the taker (overflow).
struct Workers::Thread {
    Thread(Workers& owner, Checks checks, std::span<char> keys)
        : owner(owner),
          sink({}, note_overflow, &overflow),
          reducer(sink, checks, *kernels()[0], keys) {}

    static void note_overflow(void* context, const char*, std::size_t) {
        *static_cast<bool*>(context) = true;
    }
    static void* run(void* thread) {
        Thread& self = *static_cast<Thread*>(thread);
        self.owner.work(self);
        return nullptr;
    }

    Workers& owner;
    bool overflow = false;
    Sink sink;
    Reducer reducer;
    pthread_t id{};
};

Workers::Workers(std::size_t block_size, Source source, std::uint64_t offset, Checks checks,
                 bool confine)
    : block_size_(block_size),
      source_(source),
      start_(offset),
      checks_(checks),
      confine_(confine),
      memory_(nullptr, Unmap{0}) {}

bool Workers::start(std::size_t threads, Reducer& reducer, Sink& out, std::span<char> spare) {
    Writes& w = writes_;
    w.out = &out;
    const std::size_t size = out.buffer().size();
    w.buffers[w.count++] = out.buffer().data();
    for (std::size_t at = 0; w.count < Writes::kBuffers && spare.size() - at >= size; at += size)
        w.buffers[w.count++] = spare.data() + at;
    w.offset = w.moved = start_;
    w.outlet = out.divert({hand_over, this});
    // Before any thread is made: each that finishes a block then offers to take it up.
    take_up_.into.exchange(&reducer);
    // Memory, or threads, that cannot be had for so many may be had for fewer.
    for (; threads != 0; threads /= 2) {
        if (map(threads) && launch()) return true;
        unmap();
    }
    out.divert(w.outlet);
    return false;
}

// Lays out, in one mapping, the slots and the threads' own objects, then for each slot a
// page, its block, a page and the lines written for it (summarize may read before and after
// a block's lines, and the pages are 0), then each thread's key buffers, then the threads'
// stacks, each above a page that faults when touched, as pthread_create would map one: so
// that making a thread maps nothing, and waits for no page fault of the threads made before
// it. False if any of it cannot be had.
bool Workers::map(std::size_t threads) {
    slot_count_ = 2 * threads;  // one block a thread works on, and one done, to be taken up
    wakes_.batch = std::max<std::size_t>(1, threads / 2);
    const std::size_t objects = in_pages(threads * sizeof(Thread) + slot_count_ * sizeof(Slot));
    const std::size_t stride = 2 * kPage + 2 * block_size_;
    const std::size_t buffers = in_pages(slot_count_ * stride);
    const std::size_t keys = threads * in_pages(kKeyBuffers);
    stack_size_ =
        kStack == 0 ? 0 : in_pages(std::max(kStack, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    const std::size_t stacks = kStack == 0 ? 0 : threads * (kPage + stack_size_);
    memory_ = map_memory(objects + buffers + keys + stacks);
    if (memory_ == nullptr) return false;
    // The threads first, whose reducers are the more aligned; the slots after them stay so.
    static_assert(alignof(Thread) <= kPage && alignof(Slot) <= alignof(Thread));
    threads_ = reinterpret_cast<Thread*>(memory_.get());
    slots_ = reinterpret_cast<Slot*>(threads_ + threads);
    for (std::size_t i = 0; i < slot_count_; ++i) {
        Slot* const slot = new (slots_ + i) Slot;
        char* const base = memory_.get() + objects + i * stride;
        slot->data = base + kPage;
        slot->written = base + 2 * kPage + block_size_;
    }
    for (; capacity_ < threads; ++capacity_) {
        char* const own = memory_.get() + objects + buffers + capacity_ * in_pages(kKeyBuffers);
        new (threads_ + capacity_) Thread(*this, checks_, {own, kKeyBuffers});
    }
    if (kStack == 0) return true;
    stacks_ = memory_.get() + objects + buffers + keys;
    for (std::size_t i = 0; i < threads; ++i) {
        if (mprotect(stack(i) - kPage, kPage, PROT_NONE) != 0) return false;
    }
    return true;
}

// Undoes map, whatever part of it was done; no thread has started.
void Workers::unmap() {
    for (std::size_t i = 0; i < capacity_; ++i) threads_[i].~Thread();
    for (std::size_t i = 0; slots_ != nullptr && i < slot_count_; ++i) slots_[i].~Slot();
    capacity_ = 0;
    slots_ = nullptr;
    threads_ = nullptr;
    stacks_ = nullptr;
    memory_.reset();
}

// Thread i's stack, above its page that faults.
char* Workers::stack(std::size_t i) const {
    return stacks_ + i * (kPage + stack_size_) + kPage;
}

Workers::Slot& Workers::slot_of(std::uint64_t block) const {
    return slots_[block % slot_count_];
}

// Starts the threads, as many as the system will make, and waits until each has started;
// false if it makes none.
bool Workers::launch() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    std::size_t made = 0;
    for (; made < capacity_; ++made) {
        Thread& thread = threads_[made];
        if (stacks_ != nullptr && pthread_attr_setstack(&attributes, stack(made), stack_size_) != 0)
            break;
        if (pthread_create(&thread.id, &attributes, Thread::run, &thread) != 0) break;
    }
    pthread_attr_destroy(&attributes);
    std::unique_lock hold(lock_);
    made_ = made;  // a limit on processes, say: the others go without
    launched_ = true;
    caller_.wait(hold, [&] { return started_count_ == made_; });
    return made != 0;
}

Workers::~Workers() {
    {
        std::lock_guard hold(lock_);
        end_ = true;
    }
    begun_.store(true);
    for (std::size_t i = 0; slots_ != nullptr && i < slot_count_; ++i) slots_[i].free.notify_all();
    join();
    unmap();
}

// Waits for every thread to end, once.
void Workers::join() {
    if (joined_) return;
    for (std::size_t i = 0; i < made_; ++i) pthread_join(threads_[i].id, nullptr);
    joined_ = true;
}

// A thread: once read() begins, claims the next block, waits for its slot to be free if it is
// not yet, reads the block and sums up its whole lines, and takes up what is done in order
// from the next block on, until there are no more blocks to read; then ends. Ending then,
// rather than with the process, takes it off the process's end: a process ends only once
// it has stopped every thread it still has, which costs a fifth of a millisecond with 15.
// A thread that leaves the loop has written every piece it filled (offer_to_take_up).
void Workers::work(Thread& thread) {
    if (confine_) reduce::confine({.positioned_reads = true, .threads = true});
    {
        std::lock_guard hold(lock_);
        if (++started_count_ == made_ && launched_) caller_.notify_all();
    }
    // Not a wait in the kernel: a thread woken from one would start on a processor that
    // another thread holds, and wait there for as long as a time slice, milliseconds. This
    // wait lasts until the last thread is made and the process confined: a fraction of that.
    while (!begun_.load()) sched_yield();
    {
        std::lock_guard hold(lock_);
        if (end_) return;
    }
    for (;;) {
        busy_.fetch_add(1);
        const std::uint64_t block = claims_.next.fetch_add(1);
        if (block > claims_.last.load() || take_up_.over.load() || !wait_for_slot(block)) {
            leave_block();
            break;
        }
        Slot& slot = slot_of(block);
        finish_block(slot, block, thread);
        if (slot.size < block_size_) {  // the end of the input, for now, or a read error
            std::uint64_t last = claims_.last.load();
            while (block < last && !claims_.last.compare_exchange_weak(last, block)) {
            }
        }
        slot.done.exchange(block + 1);  // a mark (see TakeUp)
        offer_to_take_up(static_cast<std::size_t>(&thread - threads_));
        leave_block();
    }
}

// Waits until block's slot is free: until the block that held it before has been taken up.
// False if taking up is over, or the threads are to end, first.
bool Workers::wait_for_slot(std::uint64_t block) {
    const auto free = [&] { return block < take_up_.taken.load() + slot_count_; };
    if (free()) return true;
    std::unique_lock hold(lock_);
    // Counted before it looks again, so that whoever takes up the block it waits for either
    // sees it wait, and asks to wake it, or has taken it up before it looks. No other thread
    // waits for the same slot: the blocks claimed and not yet taken up are fewer than the slots.
    wakes_.waiting.fetch_add(1);
    slot_of(block).free.wait(hold, [&] { return end_ || take_up_.over.load() || free(); });
    wakes_.waiting.fetch_sub(1);
    return !end_ && !take_up_.over.load();
}

// Reads block into slot and sums up its whole lines.
void Workers::finish_block(Slot& slot, std::uint64_t block, Thread& thread) {
    const std::uint64_t offset = start_ + block * block_size_;
    slot.size = 0;
    slot.read_error = 0;
    while (slot.size < block_size_) {
        const ssize_t n = source_.read_at(source_.context, slot.data + slot.size,
                                          block_size_ - slot.size, offset + slot.size);
        if (n <= 0) {
            if (n < 0 && slot.size == 0) slot.read_error = errno;
            break;
        }
        slot.size += static_cast<std::size_t>(n);
    }
    // Read past the last line, never used: in a block that came up short, not read into.
    std::memset(slot.data + slot.size, 0, kReach);
    slot.lines_end = 0;
    const void* const first = std::memchr(slot.data, '\n', slot.size);
    if (first == nullptr) return;
    slot.lines_begin = static_cast<std::size_t>(static_cast<const char*>(first) - slot.data) + 1;
    slot.lines_end =
        static_cast<std::size_t>(static_cast<const char*>(memrchr(slot.data, '\n', slot.size)) -
                                 slot.data) +
        1;
    thread.overflow = false;
    thread.sink.reset({slot.written, block_size_});
    slot.summary =
        thread.reducer.summarize({slot.data + slot.lines_begin, slot.lines_end - slot.lines_begin});
    if (thread.overflow) slot.summary = {};  // not read: the taker reads the lines
}

// A thread is done with its block. The last to be, once taking up is over, tells the caller
// of read().
void Workers::leave_block() {
    if (busy_.fetch_sub(1) == 1 && take_up_.over.load()) {
        std::lock_guard hold(lock_);
        caller_.notify_all();
    }
}

// Whether the block next in order is done, and is to be taken up.
bool Workers::next_is_done() const {
    if (take_up_.into.load() == nullptr || take_up_.over.load()) return false;
    const std::uint64_t block = take_up_.taken.load();
    return slot_of(block).done.load() == block + 1;
}

// Takes up the blocks that are done, in order, from the next one on, unless another thread is
// the taker: that one goes on to this one's block, if it is next (see TakeUp). A taker that
// has filled a buffer gives over, at the end of a block, and writes it (see Writes).
void Workers::offer_to_take_up(std::size_t me) {
    while (next_is_done()) {
        unsigned idle = 0;
        if (!take_up_.taker.compare_exchange_strong(idle, 1)) return;
        take_up_.holder = me;
        const bool filled = take_up_in_order(me);
        take_up_.taker.exchange(0);
        if (!filled) continue;
        std::unique_lock hold(lock_);
        // The next block, if it is done already, is for the caller to take up while this
        // thread writes; else whichever thread finishes it takes it up.
        if (me != kCaller && next_is_done()) caller_.notify_all();
        write_own(me, hold, true);
    }
}

// The taker's loop: takes up the blocks that are done, in order, until one is not done yet,
// taking up stops, or it has filled a buffer; whether it has, and is to write it.
bool Workers::take_up_in_order(std::size_t me) {
    // None of its own at first: a thread writes them all before it takes up again.
    bool filled = false;
    while (!take_up_.over.load()) {
        const std::uint64_t block = take_up_.taken.load();
        Slot& slot = slot_of(block);
        if (slot.done.load() != block + 1) break;
        if (!take_up(slot, block)) return own_turns(me) != 0;
        take_up_.taken.exchange(block + 1);  // a mark, before it looks for a thread that waits
        // Its slot is free for the block slot_count_ later, which a thread may wait for.
        if (wakes_.unwoken == kNoBlock && wakes_.waiting.load() != 0) wakes_.unwoken = block;
        if (wakes_.unwoken != kNoBlock && block - wakes_.unwoken + 1 == wakes_.batch) ask_to_wake();
        if ((filled = own_turns(me) != 0)) break;
    }
    if (wakes_.unwoken != kNoBlock) ask_to_wake();  // sooner, not needed (see Wakes)
    return filled;
}

// Asks the caller of read() to wake the threads waiting for the slots freed so far.
void Workers::ask_to_wake() {
    wakes_.unwoken = kNoBlock;
    std::lock_guard hold(lock_);
    wakes_.asked = true;
    caller_.notify_all();
}

// If the taker has asked (see Wakes), wakes whatever thread waits for the slot of each block
// taken up since the last time, and says it did; the lock held on entry, which it lets go of
// meanwhile. The blocks are counted with the lock held:
// a thread that looked at one's slot before that, with the lock, waits already and is woken;
// one that looks after finds the slot free. Only the slots of the last slot_count_ blocks
// taken up can have a waiter: a thread waits for the slot of a block it claimed, and fewer than
// slot_count_ blocks are claimed and not yet taken up.
bool Workers::wake_waiters(std::unique_lock<std::mutex>& hold) {
    if (!wakes_.asked) return false;
    wakes_.asked = false;
    const std::uint64_t to = take_up_.taken.load();
    std::uint64_t from = std::max(wakes_.woken, to - std::min<std::uint64_t>(to, slot_count_));
    wakes_.woken = to;
    hold.unlock();
    for (; from < to; ++from) slot_of(from).free.notify_all();
    hold.lock();
    return true;
}

// Taking up is over, stopped where given: the threads claim no more blocks, and the caller of
// read() is told once they are done with the ones they have.
void Workers::end_taking_up(const Stop& stop) {
    std::lock_guard hold(lock_);
    take_up_.stop = stop;
    take_up_.over.store(true);
    for (std::size_t i = 0; i < slot_count_; ++i) slots_[i].free.notify_all();
    caller_.notify_all();
}

// Takes up block, in slot, into the reducer; false, having ended taking up where reading
// stopped, if it is the last one to be taken up.
bool Workers::take_up(Slot& slot, std::uint64_t block) {
    const std::uint64_t at = start_ + block * block_size_;
    if (slot.read_error != 0) {
        end_taking_up({at, slot.read_error, false});
        return false;
    }
    writes_.offset = at + slot.size;  // where reading in order stands, as its lines are fed
    if (!take_up(*take_up_.into.load(), slot) || slot.size < block_size_) {
        end_taking_up({at + slot.size, 0, slot.size < block_size_});
        return false;
    }
    return true;
}

// Takes up a block in reducer: the end of the line that goes on from the block before, the
// whole lines, given what they came to, the start of the line that goes on into the next.
// False after a fault.
bool Workers::take_up(Reducer& reducer, Slot& slot) {
    const char* const data = slot.data;
    if (slot.lines_end == 0) return !reducer.feed({data, slot.size});  // within one line
    const char* const lines = data + slot.lines_begin;
    const char* const lines_end = data + slot.lines_end;
    return !reducer.feed({data, slot.lines_begin}) &&
           !reducer.absorb(slot.summary, {lines, static_cast<std::size_t>(lines_end - lines)}) &&
           !reducer.feed({lines_end, static_cast<std::size_t>(data + slot.size - lines_end)});
}

// out's drain while the threads take blocks up, on the taker: notes data as a piece for this
// thread to write, and moves out on into the next buffer, once that one is written. The
// pieces are written once the taker gives over; here only as many as hold every buffer, and
// a piece that is not in a buffer, which is the caller's only until the drain returns.
void Workers::hand_over(void* workers, const char* data, std::size_t size) {
    Workers& self = *static_cast<Workers*>(workers);
    Writes& w = self.writes_;
    const std::size_t me = self.take_up_.holder;
    std::unique_lock hold(self.lock_);
    const std::uint64_t piece = w.handed++;
    w.pieces[piece % Writes::kPieces] = {data, size, w.offset, me};
    char* const* const buffer = std::find(w.buffers, w.buffers + w.count, data);
    if (buffer == w.buffers + w.count) {
        self.write_own(me, hold, true);
        return;
    }
    const auto i = static_cast<std::size_t>(buffer - w.buffers);
    w.used[i] = piece + 1;
    // The first buffer written out, other than this one (if there is another): where the
    // writing keeps up, the same two take turns, and the others are never touched.
    const auto free_one = [&] {
        for (std::size_t j = 0; j < w.count; ++j) {
            if ((j != i || w.count == 1) && w.written.load() >= w.used[j]) return j;
        }
        return w.count;
    };
    std::size_t next;
    while ((next = free_one()) == w.count) {
        // Every buffer waits to be written: this thread's own, those that are due, and the
        // other threads' meanwhile, who write them as soon as it is their turn.
        self.write_own(me, hold, false);
        if (self.wake_waiters(hold) || free_one() != w.count) continue;
        hold.unlock();
        sched_yield();
        hold.lock();
    }
    hold.unlock();
    w.out->reset({w.buffers[next], w.out->buffer().size()});
}

// How many of the pieces that me filled are still to be written, and their turns, in order,
// if turns is given. On the taker, or under lock_.
std::size_t Workers::own_turns(std::size_t me, std::uint64_t* turns) const {
    const Writes& w = writes_;
    std::size_t n = 0;
    for (std::uint64_t j = w.written.load(); j < w.handed; ++j) {
        if (w.pieces[j % Writes::kPieces].filler != me) continue;
        if (turns != nullptr) turns[n] = j;
        ++n;
    }
    return n;
}

// Writes the pieces that me filled, each once every piece before it is written and the input
// stands where it stood as the piece was: all of them, or as many as are due now. The lock
// held on entry, and let go of meanwhile: the pieces are me's alone until written, as is the
// place of each among pieces, which no other taker fills again before it is written.
void Workers::write_own(std::size_t me, std::unique_lock<std::mutex>& hold, bool all) {
    Writes& w = writes_;
    std::uint64_t turns[Writes::kPieces];
    const std::size_t n = own_turns(me, turns);
    if (n == 0) return;
    hold.unlock();
    for (std::size_t k = 0; k < n && (all || w.written.load() == turns[k]); ++k) {
        const Writes::Piece& piece = w.pieces[turns[k] % Writes::kPieces];
        await_turn(turns[k]);
        move_input(piece.offset);
        w.outlet.drain(w.outlet.context, piece.data, piece.size);
        w.written.store(turns[k] + 1);
    }
    hold.lock();
    wake_waiters(hold);  // while another thread writes
}

// Waits until the pieces before piece are written: no longer than one write takes, while
// another thread makes it. Awake, so as to write the moment it may: a thread woken from a
// sleep in the kernel would start writing tens of microseconds later, after every write.
void Workers::await_turn(std::uint64_t piece) const {
    const std::atomic<std::uint64_t>& written = writes_.written;
    while (written.load() != piece) {
        for (int spin = 0; spin < kSpins && written.load() != piece; ++spin) relax();
        if (written.load() != piece) sched_yield();  // to a thread that this one keeps waiting
    }
}

// Moves the input to offset (read_up_to), unless it stands there already: moves with no
// write between them come to the last. On the thread whose turn it is to write.
void Workers::move_input(std::uint64_t offset) {
    if (offset == writes_.moved) return;
    source_.read_up_to(source_.context, offset);
    writes_.moved = offset;
}

Stop Workers::read() {
    const auto all_done = [&] { return take_up_.over.load() && busy_.load() == 0; };
    const auto may_take_up = [&] { return take_up_.taker.load() == 0 && next_is_done(); };
    std::unique_lock hold(lock_);
    begun_.store(true);
    for (;;) {
        caller_.wait(hold, [&] { return wakes_.asked || may_take_up() || all_done(); });
        if (wake_waiters(hold)) continue;
        if (all_done()) break;
        hold.unlock();
        offer_to_take_up(kCaller);
        hold.lock();
    }
    const Stop stop = take_up_.stop;
    hold.unlock();
    writes_.out->divert(writes_.outlet);
    move_input(stop.offset);
    // Every thread has left its loop by now, and is ending: none outlives the reading.
    join();
    return stop;
}

}  // namespace reduce
