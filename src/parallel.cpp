#include "parallel.hpp"

#include <limits.h>  // PTHREAD_STACK_MIN
#include <pthread.h>
#include <string.h>  // memrchr
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "sandbox.hpp"

namespace reduce {

namespace {

constexpr std::size_t kNone = SIZE_MAX;

// Each thread's stack. Reducing a block takes a few KiB of it; the rest is a wide margin. The
// default, the limit on the main thread's stack (often 8 MiB), would take that much address
// space for each thread, where a limit on address space may not have it. Sanitizers' code
// takes more, and gets the default, which pthread_create maps itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStack = 0;
#else
constexpr std::size_t kStack = 256 << 10;
#endif

// The slots' buffers are one piece of memory on a page boundary: an allocation of this size
// would otherwise start 16 bytes past one, where the kernel copies a file's bytes several
// times slower than on a cache line's boundary. It is left in small pages. Huge pages would
// each be cleared whole when first touched, 2 MiB at a time however little of them a block
// writes (measured: 4 ms before a thread's first block could be read, on a virtual machine,
// which made files of 12-24 MiB slower on 6-12 threads than on one), and they made the
// threads no faster on 200 MB.
constexpr std::size_t kPage = 4096;

}  // namespace

void Workers::Free::operator()(char* p) const {
    ::operator delete[](p, std::align_val_t{kPage});
}

void Workers::Unmap::operator()(char* p) const {
    munmap(p, size);
}

// A block of the input and what its reducer made of it. Its whole lines are those after its
// first line feed, up to its last; the bytes before and after them belong to lines that it
// shares with the blocks before and after, and are left to the reducer that takes it up.
struct Workers::Slot {
    Slot(char* data, char* written) : data(data), written(written) {}

    char* data;
    char* written;                       // the lines of the groups its reducer closed
    std::atomic<std::uint64_t> done{0};  // 1 + that block, once it is read and reduced
    std::condition_variable free;        // the block it held has been taken up
    std::size_t size = 0;                // bytes read
    int read_error = 0;                  // errno of a read that failed at the block's start
    std::size_t lines_begin = kNone;     // where its whole lines begin, if it has any line feed
    std::size_t lines_end = 0;           // and end
    // What the block's reducer made of the whole lines: of the group their first record
    // opens, what it came to, if the reducer read it all (first_known); if that group closes
    // in them, the line that closes it (counted from 1), the line the reducer stopped
    // before, or at, with its fault, the group in progress there, and the bytes it wrote.
    Reducer::First first{};
    bool first_known = false;
    std::uint64_t closed_at = 0;
    std::uint64_t line = 0;
    Fault::Kind fault = Fault::Kind::None;
    Reducer::Group group{};
    std::size_t written_size = 0;
};

// What a thread owns: its reducer and the sink that takes what it writes. They are made, and
// their memory taken, before the thread starts, so that the thread allocates nothing at all:
// the first allocation of a thread would give it an arena of its own, 64 MiB of address
// space. What the thread writes goes to the slot of its block; a block's groups whose lines
// take more room than the block (they never do) are read again by the caller.
struct Workers::Thread {
    explicit Thread(Workers& owner)
        : owner(owner), sink({}, note_overflow, &overflow), reducer(sink) {}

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

std::unique_ptr<Workers> Workers::start(std::size_t threads, std::size_t block_size, Source source,
                                        std::uint64_t offset, bool confine) {
    // Memory that cannot be had for so many threads may be had for fewer.
    for (; threads != 0; threads /= 2) {
        std::unique_ptr<Workers> workers;
        try {
            workers.reset(new Workers(threads, block_size, source, offset, confine));
        } catch (const std::bad_alloc&) {
            continue;
        }
        if (!workers->launch()) return nullptr;
        return workers;
    }
    return nullptr;
}

Workers::Workers(std::size_t threads, std::size_t block_size, Source source, std::uint64_t offset,
                 bool confine)
    : block_size_(block_size),
      source_(source),
      start_(offset),
      confine_(confine),
      wake_batch_(std::max<std::size_t>(1, threads / 2)) {
    // Two blocks for each thread: one it works on, and one done, waiting to be taken up.
    const std::size_t slots = 2 * threads;
    const std::size_t size = slots * 2 * block_size;
    memory_.reset(static_cast<char*>(::operator new[](size, std::align_val_t{kPage})));
    for (std::size_t i = 0; i < slots; ++i) {
        char* const data = memory_.get() + 2 * i * block_size;
        slots_.push_back(std::make_unique<Slot>(data, data + block_size));
    }
    for (std::size_t i = 0; i < threads; ++i) threads_.push_back(std::make_unique<Thread>(*this));
    // The stacks are mapped here, all at once, each above a page that faults when touched, as
    // pthread_create would map one: so that making a thread maps nothing, and waits for no
    // page fault of the threads made before it (see launch).
    if (kStack == 0) return;
    stack_size_ =
        (std::max(kStack, static_cast<std::size_t>(PTHREAD_STACK_MIN)) + kPage - 1) / kPage * kPage;
    const std::size_t mapped = threads * (kPage + stack_size_);
    void* const stacks = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) throw std::bad_alloc();
    stacks_ = {static_cast<char*>(stacks), Unmap{mapped}};
    for (std::size_t i = 0; i < threads; ++i) {
        if (mprotect(stack(i) - kPage, kPage, PROT_NONE) != 0) throw std::bad_alloc();
    }
}

// Thread i's stack, above its page that faults.
char* Workers::stack(std::size_t i) const {
    return stacks_.get() + i * (kPage + stack_size_) + kPage;
}

// Starts the threads, as many as the system will make, and waits until each has started;
// false if it makes none. Each starts on the blocks at once. (Measured: while pthread_create
// mapped each stack itself, the first threads' page faults held up the making of the others
// so much that short runs of 200 MB took 40% longer, and the threads waited for the last to
// start; with the stacks mapped beforehand, starting at once takes 5-15% off such files and
// off most of 9-64 MiB on all CPUs, and 13-24% on two.)
bool Workers::launch() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    std::size_t made = 0;
    for (; made < threads_.size(); ++made) {
        Thread& thread = *threads_[made];
        if (stacks_ != nullptr && pthread_attr_setstack(&attributes, stack(made), stack_size_) != 0)
            break;
        if (pthread_create(&thread.id, &attributes, Thread::run, &thread) != 0) break;
    }
    pthread_attr_destroy(&attributes);
    threads_.resize(made);  // a limit on processes, say: the others go without
    std::unique_lock hold(lock_);
    made_ = made;
    done_.wait(hold, [&] { return started_ == made; });
    return made != 0;
}

Workers::~Workers() {
    {
        std::lock_guard hold(lock_);
        stop_ = true;
    }
    work_.notify_all();
    for (const std::unique_ptr<Slot>& slot : slots_) slot->free.notify_all();
    for (const std::unique_ptr<Thread>& thread : threads_) pthread_join(thread->id, nullptr);
}

// A thread: claims the next block, waits for its slot to be free if it is not yet, reads the
// block and reduces its whole lines, and takes up what is done in order from the next block
// on, until there are no more blocks to read; then waits to be stopped.
void Workers::work(Thread& thread) {
    if (confine_) reduce::confine({.positioned_reads = true, .threads = true});
    {
        std::lock_guard hold(lock_);
        if (++started_ == made_) done_.notify_all();  // the last, once launch waits for it
    }
    for (;;) {
        // Counted busy before it looks whether taking up is over: the caller of take_up, who
        // waits for that and for no thread to be busy, then knows none will read any more.
        busy_.fetch_add(1);
        const std::uint64_t block = next_.fetch_add(1);
        if (block > last_.load() || over_.load() || !wait_for_slot(block)) {
            leave_block();
            break;
        }
        Slot& slot = *slots_[block % slots_.size()];
        reduce_block(slot, block, thread);
        if (slot.size < block_size_) {  // the end of the input, for now, or a read error
            std::uint64_t last = last_.load();
            while (block < last && !last_.compare_exchange_weak(last, block)) {
            }
        }
        slot.done.exchange(block + 1);  // a mark (see take_up_what_is_done)
        take_up_what_is_done();
        leave_block();
    }
    std::unique_lock hold(lock_);
    work_.wait(hold, [&] { return stop_; });
}

// Waits until block's slot is free: until the block that held it before has been taken up.
// False if taking up is over, or the threads are to stop, first.
bool Workers::wait_for_slot(std::uint64_t block) {
    const auto free = [&] { return block < taken_up_.load() + slots_.size(); };
    if (free()) return true;
    std::unique_lock hold(lock_);
    // Counted before it looks again, so that whoever takes up the block it waits for either
    // sees it wait, and wakes it, or has done so before it looks. No other thread waits for
    // the same slot: the blocks claimed and not yet taken up are fewer than the slots.
    waiting_.fetch_add(1);
    slots_[block % slots_.size()]->free.wait(hold, [&] { return stop_ || over_.load() || free(); });
    waiting_.fetch_sub(1);
    return !stop_ && !over_.load();
}

// A thread is done with its block. The last to be, once taking up is over, tells the caller
// of take_up.
void Workers::leave_block() {
    if (busy_.fetch_sub(1) == 1 && over_.load()) {
        std::lock_guard hold(lock_);
        done_.notify_all();
    }
}

// Whether the block next in order is done, and is to be taken up.
bool Workers::next_is_done() const {
    if (reducer_.load() == nullptr || over_.load()) return false;
    const std::uint64_t block = taken_up_.load();
    return slots_[block % slots_.size()]->done.load() == block + 1;
}

// Takes up the blocks that are done, in order, from the next one on, unless another thread
// is taking them up: that one goes on to this one's block, if it is next. Each marks what it
// does (a block done, taking up given over) before it looks at what the other marks, so
// that of a thread that finishes the next block as the one taking up gives over, one of the
// two sees the other's mark, and takes it up. Each mark is an exchange, not a store: the two
// are the same in C++, sequentially consistent, but qemu-user, running AArch64 code on
// x86-64, lets a load-acquire pass the store-release before it, and then each of the two
// threads could miss the other's mark and both wait for ever (seen under qemu: the threads'
// tests hung in 4 runs of 41). An exchange is an atomic read-modify-write, which qemu makes
// one on the host as well, and no later load is let pass it.
void Workers::take_up_what_is_done() {
    while (next_is_done()) {
        unsigned idle = 0;
        if (!taking_.compare_exchange_strong(idle, 1)) return;
        take_up_in_order();
        taking_.exchange(0);
    }
}

// Takes up the blocks that are done, in order, until one is not done yet or taking up
// stops. Only one thread at a time does (taking_).
void Workers::take_up_in_order() {
    while (!over_.load()) {
        const std::uint64_t block = taken_up_.load();
        Slot& slot = *slots_[block % slots_.size()];
        if (slot.done.load() != block + 1) break;
        Stop stop;
        if (!take_up(slot, block, stop)) {
            finish(stop);
            return;
        }
        taken_up_.exchange(block + 1);  // a mark, before it looks for a thread that waits
        // Its slot is free for the block slots_.size() later, which a thread may wait for.
        if (unwoken_ == kNoBlock && waiting_.load() != 0) unwoken_ = block;
        if (unwoken_ != kNoBlock && block - unwoken_ + 1 == wake_batch_) ask_to_wake();
    }
    if (unwoken_ != kNoBlock) ask_to_wake();
}

// Asks the caller of take_up to wake the threads waiting for the slots freed so far.
void Workers::ask_to_wake() {
    unwoken_ = kNoBlock;
    std::lock_guard hold(lock_);
    wake_asked_ = true;
    done_.notify_all();
}

// Wakes whatever thread waits for the slot of each block taken up since the last time; the
// lock held on entry, which it lets go of meanwhile. The blocks are counted with the lock
// held: a thread that looked at one's slot before that, with the lock, waits already and is
// woken; one that looks after finds the slot free.
void Workers::wake_waiters(std::unique_lock<std::mutex>& hold) {
    const std::uint64_t to = taken_up_.load();
    std::uint64_t from = std::max(woken_, to - std::min<std::uint64_t>(to, slots_.size()));
    woken_ = to;
    hold.unlock();
    for (; from < to; ++from) slots_[from % slots_.size()]->free.notify_all();
    hold.lock();
}

// Taking up is over, stopped where given: the threads take no more blocks, and the caller
// of take_up is told once they are done with the ones they have.
void Workers::finish(const Stop& stop) {
    std::lock_guard hold(lock_);
    stop_at_ = stop;
    over_.store(true);
    for (const std::unique_ptr<Slot>& slot : slots_) slot->free.notify_all();
    done_.notify_all();
}

// Takes up block, in slot, into the reducer; false, with where reading stopped, if it is the
// last one to be taken up.
bool Workers::take_up(Slot& slot, std::uint64_t block, Stop& stop) {
    const std::uint64_t at = start_ + block * block_size_;
    if (slot.read_error != 0) {
        stop = {at, slot.read_error, false};
        return false;
    }
    source_.taking(source_.context, at + slot.size);
    if (!take_up(*reducer_.load(), slot) || slot.size < block_size_) {
        stop = {at + slot.size, 0, slot.size < block_size_};
        return false;
    }
    return true;
}

// Reads block into slot and reduces its whole lines.
void Workers::reduce_block(Slot& slot, std::uint64_t block, Thread& thread) {
    Reducer& reducer = thread.reducer;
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
    slot.lines_begin = kNone;
    slot.closed_at = 0;
    const void* const first = std::memchr(slot.data, '\n', slot.size);
    if (first == nullptr) return;
    slot.lines_begin = static_cast<std::size_t>(static_cast<const char*>(first) - slot.data) + 1;
    slot.lines_end =
        static_cast<std::size_t>(static_cast<const char*>(memrchr(slot.data, '\n', slot.size)) -
                                 slot.data) +
        1;
    thread.overflow = false;
    thread.sink.reset({slot.written, block_size_});
    reducer.restart(true);
    const Fault fault =
        reducer.feed_whole({slot.data + slot.lines_begin, slot.lines_end - slot.lines_begin});
    if (!thread.overflow) slot.closed_at = reducer.first_group_closed_at();
    slot.first = reducer.first_group();
    slot.first_known = !thread.overflow && (!fault || slot.closed_at != 0);
    slot.line = reducer.line();
    slot.fault = fault.kind;
    slot.group = reducer.group();
    slot.written_size = thread.sink.contents().size();
}

Stop Workers::take_up(Reducer& reducer) {
    reducer_.exchange(&reducer);  // a mark (see take_up_what_is_done)
    take_up_what_is_done();       // what was done before taking up began
    const auto all_done = [&] { return over_.load() && busy_.load() == 0; };
    std::unique_lock hold(lock_);
    for (;;) {
        done_.wait(hold, [&] { return wake_asked_ || all_done(); });
        if (all_done()) return stop_at_;
        wake_asked_ = false;
        wake_waiters(hold);
    }
}

// Takes up a block in reducer: the end of the line that goes on from the block before, the
// whole lines, the start of the line that goes on into the next. Of the whole lines, those of
// the group their first record opens may go on from the group in progress here: what they
// came to is carried over, or where the block's reducer stopped in them or a running total
// could leave int64 only here, they are read again, to stop at the very line. The rest the
// block's reducer has read. False after a fault.
bool Workers::take_up(Reducer& reducer, Slot& slot) {
    const char* const data = slot.data;
    if (slot.lines_begin == kNone) return !reducer.feed({data, slot.size});  // within a line
    if (reducer.feed({data, slot.lines_begin})) return false;
    const char* const lines = data + slot.lines_begin;
    const char* const lines_end = data + slot.lines_end;
    if (!slot.first_known || !reducer.carry(slot.first)) {
        const char* closing = lines_end;  // the line that closed the first group, if any
        if (slot.closed_at != 0) {
            closing = lines;
            for (std::uint64_t line = 1; line < slot.closed_at; ++line) {
                closing = static_cast<const char*>(std::memchr(
                              closing, '\n', static_cast<std::size_t>(lines_end - closing))) +
                          1;
            }
        }
        if (reducer.feed({lines, static_cast<std::size_t>(closing - lines)})) return false;
    }
    if (slot.closed_at != 0 && reducer.splice({slot.written, slot.written_size}, slot.group,
                                              slot.line - slot.closed_at, slot.fault))
        return false;
    return !reducer.feed({lines_end, static_cast<std::size_t>(data + slot.size - lines_end)});
}

}  // namespace reduce
