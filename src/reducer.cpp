#include "reducer.hpp"

#include <string.h>  // memrchr

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "arch/kernels.hpp"
#include "format.hpp"

namespace reduce {

namespace {

// Whether the loops run short of general registers, as on x86-64, which has 16 (AArch64 has
// 31): where they do, the rare paths of the loops that read long counts first are kept out of
// line (Reducer::lines).
#ifdef REDUCE_X86
constexpr bool kShortOfRegisters = true;
#else
constexpr bool kShortOfRegisters = false;
#endif

// Whether the n bytes at a and b are equal. Short keys, the common ones, are compared here in
// two overlapping words rather than by memcmp, whose call would cost more than the comparison.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p, std::size_t size) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, size);
        return w;
    };
    if (n >= 8) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        return ((word(a, 8) ^ word(b, 8)) | (word(a + n - 8, 8) ^ word(b + n - 8, 8))) == 0;
    }
    if (n >= 4) return ((word(a, 4) ^ word(b, 4)) | (word(a + n - 4, 4) ^ word(b + n - 4, 4))) == 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Copies n bytes. Keys of up to 64 bytes, the common ones, are moved in pieces that may
// overlap rather than by a call, which would cost more than the move.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) {
    const auto move = [&](std::size_t piece) {  // the first piece bytes, then the last
        std::memcpy(to, from, piece);
        std::memcpy(to + n - piece, from + n - piece, piece);
    };
    if (n > 64) {
        std::memcpy(to, from, n);
    } else if (n > 32) {
        move(32);
    } else if (n > 16) {
        move(16);
    } else if (n >= 8) {
        move(8);
    } else if (n >= 4) {
        move(4);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

// Widens [low, high] to take in total: the extremes of a block's first run's running totals.
[[gnu::always_inline]] inline void take_in(std::int64_t& low, std::int64_t& high,
                                           std::int64_t total) {
    low = std::min(low, total);
    high = std::max(high, total);
}

// The lines read a byte at a time copy whole heads in words; any kernel would do.
using Bytes = Portable;

}  // namespace

struct Kernel {
    const char* name;
    unsigned bits_per_byte;
    // The loops that read lines within reach: [checked][first run]; see Reducer::lines.
    using Lines = const char* (*)(Reducer&, const char*, const char*, BlockSummary::First&);
    Lines lines[2][2];
    // find_delim, for the lines read a byte at a time: keys of any length among them.
    const char* (*find_delim)(const char*, const char*);
};

// Each kernel's loops, each the whole of its reading in one function compiled for its
// processor: nothing is called from it but to write a full output buffer.
struct KernelTable {
    template <class Vec, bool kChecked, bool kFirstRun, bool kLong>
    static const char* loop(Reducer& reducer, const char* p, const char* end,
                            BlockSummary::First& first) {
        return Vec::run(
            [](Reducer& r, const char* from, const char* to, BlockSummary::First& f) {
                return r.lines<Vec, kChecked, kFirstRun, kLong>(from, to, f);
            },
            std::ref(reducer), p, end, std::ref(first));
    }
    // The loop that reads first the kind of count that most of the last one's lines had.
    template <class Vec, bool kChecked, bool kFirstRun>
    static const char* lines(Reducer& reducer, const char* p, const char* end,
                             BlockSummary::First& first) {
        return reducer.long_counts_ ? loop<Vec, kChecked, kFirstRun, true>(reducer, p, end, first)
                                    : loop<Vec, kChecked, kFirstRun, false>(reducer, p, end, first);
    }
    template <class Vec>
    static const char* delim(const char* p, const char* end) {
        return Vec::run([](const char* from, const char* to) { return find_delim<Vec>(from, to); },
                        p, end);
    }
    template <class Vec>
    static constexpr Kernel kernel{Vec::kName,
                                   Vec::kBitsPerByte,
                                   {{&lines<Vec, false, false>, &lines<Vec, false, true>},
                                    {&lines<Vec, true, false>, &lines<Vec, true, true>}},
                                   &delim<Vec>};
};

std::span<const Kernel* const> kernels() {
    static const auto supported = [] {
        std::array<const Kernel*, 8> list{};
        std::size_t n = 0;
        for_each_kernel([&]<class Vec>() {
            if (Vec::supported()) list[n++] = &KernelTable::kernel<Vec>;
        });
        return std::pair{list, n};
    }();
    return {supported.first.data(), supported.second};
}

const char* name_of(const Kernel& kernel) {
    return kernel.name;
}

// The key buffers are the caller's, or mapped, which may fail (has_memory).
Reducer::Reducer(Sink& out, Checks checks, const Kernel& kernel, std::span<char> keys)
    : out_(out),
      checks_(checks),
      kernel_(kernel),
      keys_(keys.empty() ? map_memory(kKeyBuffers) : Mapping(nullptr, Unmap{0})),
      run_key_(keys.empty() ? keys_.get() : keys.data()),
      pending_(run_key_ != nullptr ? run_key_ + kMaxKey : nullptr) {
    restart();
}

// Starts afresh, as if just made. Before the first record, the run is a placeholder: an empty
// key, which no record has, so that no line continues it, and a total of 0, which writes
// nothing when the first record closes it.
void Reducer::restart() {
    fault_ = {};
    line_ = 1;
    run_ = run_key_;
    run_length_ = 0;
    total_ = 0;
    head_need_ = 0;
    phase_ = Phase::Lead;
    key_ = nullptr;
    key_length_ = 0;
    count_.reset();
}

// Adds a record of scan_line to the run in progress, or closes that run and opens the
// record's own; false, a fault, if the total would leave int64 or the key is out of order.
bool Reducer::add(const char* key, std::size_t length, std::int64_t count) {
    if (length != run_length_ || !same_bytes(key, run_, length)) {
        if (!open_run<true, false, Bytes>(key, length, total_)) {
            fail(Fault::Kind::KeyOrder);
            return false;
        }
        total_ = 0;
    }
    if (__builtin_add_overflow(total_, count, &total_)) {
        fail(Fault::Kind::TotalRange);
        return false;
    }
    return true;
}

// Writes the run in progress, whose total is given, and makes the key the run's; false,
// having done neither, if --check-order is on and the key does not sort after the run's. The
// caller starts the new total. A key in the caller's chunk stays there until the chunk is done
// with (keep_run_key); most runs end within the chunk they began in, and are never copied.
// kInReach: the key lies within reach, so head_ can be filled by moving a whole head's worth
// of bytes rather than just the key's. kLong: totals are mostly long (see output_run).
template <bool kChecked, bool kInReach, class Vec, bool kLong>
[[gnu::always_inline]] inline bool Reducer::open_run(const char* key, std::size_t length,
                                                     std::int64_t total) {
    if constexpr (kChecked) {
        if (checks_.order) {
            const bool after = kInReach && key[length] == '\t' && run_length_ < kHead
                                   ? sorts_after_in_reach<Vec>(key, length, head_, run_length_)
                                   : sorts_after(key, length, run_, run_length_);
            if (!after) return false;
        }
    }
    output_run<Vec, kLong>(total);
    // A key that straddled chunks was gathered in pending_: rather than be copied, it trades
    // buffers with the run's, and pending_ is free for the next line's.
    if (key == pending_) std::swap(run_key_, pending_);
    run_ = key;
    run_length_ = length;
    if (length < kHead) {
        if constexpr (kInReach) {
            copy_fixed<Vec, kHead>(head_, key);
        } else {
            std::memcpy(head_, key, length);
        }
        head_[length] = '\t';
        // The bits of the key and its tab, as far as one mask goes, in the masks of the kernel
        // that compares lines with head_: Vec's, where the key is within reach, else the
        // reducer's (Vec then only copies).
        const unsigned bits = kInReach ? Vec::kBitsPerByte : kernel_.bits_per_byte;
        head_need_ = first_bytes(bits, std::min<std::size_t>(length + 1, 64 / bits));
    }
    return true;
}

// Copies the run's key into its own buffer if it still lies in the caller's chunk.
void Reducer::keep_run_key() {
    if (run_ == run_key_) return;
    std::memcpy(run_key_, run_, run_length_);
    run_ = run_key_;
}

Fault Reducer::feed(std::span<const char> input) {
    scan(input);
    keep_run_key();
    return fault_;
}

// Reads a piece of input: every line that it completes, and the start of one that it does not.
void Reducer::scan(std::span<const char> input) {
    if (fault_ || input.empty()) return;
    const char* p = input.data();
    const char* const end = p + input.size();
    // The line carried over from the last chunk and any others near its start, then every
    // line within reach, then the few lines left and the start of one that goes on into the
    // next chunk.
    const char* const behind = p + kBehind;
    if (phase_ != Phase::Lead) p = scan_line(p, end);
    while (p != nullptr && (p < behind || run_length_ == 0) && p != end) p = scan_line(p, end);
    if (p != nullptr && end - p > static_cast<std::ptrdiff_t>(kReach)) {
        const void* const last_feed = memrchr(p, '\n', static_cast<std::size_t>(end - kReach - p));
        if (last_feed != nullptr) {
            BlockSummary::First unused;
            p = kernel_.lines[static_cast<bool>(checks_)][0](
                *this, p, static_cast<const char*>(last_feed) + 1, unused);
        }
    }
    while (p != nullptr && p != end) p = scan_line(p, end);
    if (p != nullptr && phase_ != Phase::Lead) stash_key();
}

Fault Reducer::finish() {
    if (fault_) return fault_;
    if (phase_ != Phase::Lead) {
        // The last line, without a line feed, as far as it goes: --strict takes it if it would
        // take it with one.
        const bool whole = phase_ == Phase::Rest || phase_ == Phase::CarriageReturn ||
                           (phase_ == Phase::Count && count_.has_digits());
        if (checks_.strict && !whole) {
            fail(Fault::Kind::Malformed);
            return fault_;
        }
        if (!commit()) return fault_;
    }
    output_run<Bytes>(total_);
    total_ = 0;
    return fault_;
}

BlockSummary Reducer::summarize(std::span<const char> lines) {
    BlockSummary block;
    restart();
    const char* const begin = lines.data();
    const char* const end = begin + lines.size();
    const bool checked = static_cast<bool>(checks_);
    // The first run: the first record opens it, read a byte at a time from the placeholder,
    // then the loop reads its other lines, and leaves the line that would close it for the
    // loop that writes.
    const char* p = begin;
    while (p != nullptr && run_length_ == 0 && p != end) p = scan_line(p, end);
    block.first.low = std::min<std::int64_t>(0, total_);
    block.first.high = std::max<std::int64_t>(0, total_);
    if (p != nullptr && p != end) p = kernel_.lines[checked][1](*this, p, end, block.first);
    if (p == nullptr) return block;  // read again elsewhere, from the run before it
    block.first.run = {run_, run_length_, total_};
    block.first.lines = line_ - 1;
    block.first.bytes = static_cast<std::size_t>(p - begin);
    block.first.read = true;
    if (p == end) return block;
    // The rest, from the line that closes the first run: that line closes a run of the first
    // run's key and a total of 0, which writes nothing, and the first run's key is the one it
    // must sort after.
    block.closed = true;
    total_ = 0;
    BlockSummary::First unused;
    kernel_.lines[checked][0](*this, p, end, unused);
    block.written = out_.contents();
    block.last = {run_, run_length_, total_};
    block.lines = line_ - 1 - block.first.lines;
    block.fault = fault_.kind;
    return block;
}

Fault Reducer::absorb(const BlockSummary& block, std::span<const char> lines) {
    if (fault_) return fault_;
    const BlockSummary::First& first = block.first;
    if (!first.read || !carry(first)) {
        // The first run's lines are read here, to stop at the very line of a fault; without
        // a first run read, all the lines, whose summary has nothing else.
        scan(lines.first(first.read ? first.bytes : lines.size()));
        if (fault_ || !first.read) {
            keep_run_key();
            return fault_;
        }
    }
    if (block.closed) splice(block);
    keep_run_key();
    return fault_;
}

// Takes up the first run of a block as if it had read its lines, given what they came to from
// a total of 0. False, taking up nothing, if the run goes on from the one in progress here and
// a running total could leave int64 from this one's total, or its key is out of order: its
// lines must then be read.
bool Reducer::carry(const BlockSummary::First& first) {
    const Run& run = first.run;
    if (run.length == 0) {  // no record: lines with no field
    } else if (run.length == run_length_ && same_bytes(run.key, run_, run.length)) {
        // Every running total lies between the lowest and the highest: if those two stay in
        // range from here, so does every other, and the last.
        std::int64_t lowest, highest;
        if (__builtin_add_overflow(total_, first.low, &lowest) ||
            __builtin_add_overflow(total_, first.high, &highest))
            return false;
        total_ += run.total;
    } else {
        if (!open_run<true, false, Bytes>(run.key, run.length, total_)) return false;
        total_ = run.total;
    }
    line_ += first.lines;
    return true;
}

// Takes up the rest of a block after its first run: the line that closes that run closes the
// one in progress here, which the block could not write; then come the runs the block wrote,
// and its run in progress becomes this one's. The block has checked its own lines' order, the
// first run's key being the one here by now.
void Reducer::splice(const BlockSummary& block) {
    if (block.fault != Fault::Kind::None && block.lines == 0) {  // the closing line is faulty
        fail(block.fault);
        return;
    }
    open_run<false, false, Bytes>(block.last.key, block.last.length, total_);
    out_.put(block.written.data(), block.written.size());
    line_ += block.lines;
    if (block.fault != Fault::Kind::None) {
        fail(block.fault);
        return;
    }
    total_ = block.last.total;
}

// Whether the line at p, which is within reach, starts with the run's key and a tab. The key
// holds no delimiter, so that tab then ends the line's key. A key that fits in one vector
// with its tab takes one comparison.
template <class Vec>
[[gnu::always_inline]] inline bool Reducer::continues_run(const char* p) const {
    if (run_length_ < Vec::kWidth) return (Vec::same(p, head_) & head_need_) == head_need_;
    if (run_length_ < kHead) return same_in_reach<Vec>(p, head_, run_length_ + 1);
    return same_in_reach<Vec>(p, run_, run_length_) && p[run_length_] == '\t';
}

// Whether key, of the given length and within reach, is the run's.
template <class Vec>
[[gnu::always_inline]] inline bool Reducer::is_run_key(const char* key, std::size_t length) const {
    return length == run_length_ && same_in_reach<Vec>(key, length < kHead ? head_ : run_, length);
}

// Reads the lines of [p, end), all within reach, and returns end, or null after a fault. This
// is the hot loop, and it takes every kind of line. It asks first whether a line continues
// the run in progress, as most do, a short key's lines in a loop of their own; if not, it
// finds the line's key and opens its run. Each line's count is read in place, and the next
// line starts after the line feed that follows the count, or that ends whatever follows it.
//
// The run in progress is a record's, not the placeholder, which the comparisons with head_
// would take a line that starts with a tab for.
//
// kChecked: the options' checks are on (checks_ says which). kFirstRun: the run in progress
// is a block's first; the loop notes the lowest and highest of its running totals in first,
// and stops at the line that would close it, returning where that line starts. kLong: counts
// of four digits or more are read first (long_counts_), as in a file of totals.
template <class Vec, bool kChecked, bool kFirstRun, bool kLong>
const char* Reducer::lines(const char* p, const char* const end, BlockSummary::First& first) {
    const bool strict = kChecked && checks_.strict;
    std::int64_t total = total_;  // in registers: a store through a char* could be to any
    std::uint64_t line = line_;   // object, and would force reloads
    std::int64_t low = first.low, high = first.high;
    std::uint64_t others = 0;  // counts of the kind that the loop does not read first
    // Where long counts are read first, a short one is told out of line if registers are
    // short: in line, the count is kept in a register through the loop, and the rest of the
    // loop took more instructions without it (x86-64: 4 a line on digits7, 3 on
    // digits19-signed). Where short counts are read first, a long one takes a longer way
    // anyway, and telling it out of line made other shapes' code worse. With registers enough
    // (AArch64), the call itself cost instructions: digits7-runs 46.4 to 54.1 a line.
    const auto other_apart = [&]() __attribute__((noinline, cold)) {
        ++others;
    };
    const auto other = [&] {
        if constexpr (kLong && kShortOfRegisters) {
            other_apart();
        } else {
            ++others;
        }
    };
    const auto stop = [&](Fault::Kind kind) {
        line_ = line;
        return fail(kind);
    };
    // Adds a line of the run in progress, whose count text starts at q.
    const auto add = [&](const char* q) {
        const Taken taken = count_at<Vec, kLong>(q, strict, other);
        if (taken.next == nullptr) return stop(taken.fault(strict));
        if (__builtin_add_overflow(total, taken.count, &total))
            return stop(Fault::Kind::TotalRange);
        if constexpr (kFirstRun) take_in(low, high, total);
        ++line;
        return taken.next;
    };
    while (p != end) {
        if (run_length_ < Vec::kWidth) {  // a key and tab that one comparison takes
            const std::size_t head = run_length_ + 1;
            const std::uint64_t need = head_need_;
            while (p != end && (Vec::same(p, head_) & need) == need) {
                if ((p = add(p + head)) == nullptr) return p;
            }
            if (p == end) break;
        }
        if constexpr (kChecked) {
            if (strict && *p == '\t') return stop(Fault::Kind::Malformed);
        }
        // Tabs before the key are skipped; then the line may still be the run's.
        const char* const key = *p == '\t' ? past_tabs(p) : p;
        if ((key != p || run_length_ >= Vec::kWidth) && continues_run<Vec>(key)) {
            if ((p = add(key + run_length_ + 1)) == nullptr) return p;
            continue;
        }
        // A new key, a key without count text, or no field at all.
        const char* const key_end = delim_in_reach<Vec, kLong>(key);
        const auto length = static_cast<std::size_t>(key_end - key);
        // A length of 0 wraps round to the largest: no field, or a key too long.
        if (length - 1 >= kMaxKey) {
            if (length != 0) return stop(Fault::Kind::KeyLength);
            if (strict && *key_end != '\n') return stop(Fault::Kind::Malformed);
            p = *key_end == '\n' ? key_end + 1 : after_line<Vec>(key_end);  // no field
        } else if (*key_end != '\t') {  // a key without count text, which counts 0
            if (strict) return stop(Fault::Kind::Malformed);
            if (!is_run_key<Vec>(key, length)) {
                if constexpr (kFirstRun) break;  // the line that closes the first run
                if (!open_run<kChecked, true, Vec, kLong>(key, length, total))
                    return stop(Fault::Kind::KeyOrder);
                total = 0;
            }
            p = after_line<Vec>(key_end);
        } else {  // a key and its tab: not the run's, or the comparison would have told
            if constexpr (kFirstRun) break;  // the line that closes the first run
            const Taken taken = count_at<Vec, kLong>(key_end + 1, strict, other);
            if (taken.next == nullptr) return stop(taken.fault(strict));
            // Only now: a faulty line closes no run.
            if (!open_run<kChecked, true, Vec, kLong>(key, length, total))
                return stop(Fault::Kind::KeyOrder);
            total = taken.count;
            if constexpr (kFirstRun) take_in(low, high, total);
            p = taken.next;
        }
        ++line;
    }
    // The next loop reads the other kind of count first if more than five lines in eight of
    // these had it. Each way reads its own kind in fewer instructions than the other way, and
    // the other kind in more; a mix of both leaves the loops reading as they do.
    if (const std::uint64_t lines = line - line_; lines >= kLengthsSeen && others * 8 > lines * 5)
        long_counts_ = !kLong;
    total_ = total;
    line_ = line;
    if constexpr (kFirstRun) {
        first.low = low;
        first.high = high;
    }
    return p;
}

// Reads the line in progress from [p, end) up to and including its line feed, and returns
// where it stopped: after the line feed, at end if the line goes on, or null after a fault.
const char* Reducer::scan_line(const char* p, const char* end) {
    const bool strict = checks_.strict;
    switch (phase_) {
        case Phase::Lead:
            while (p != end && *p == '\t') {
                if (strict) return fail(Fault::Kind::Malformed);
                ++p;
            }
            if (p == end) return p;
            if (*p == '\n') {  // no field, and the line ends: no record, nothing to commit
                ++line_;
                return p + 1;
            }
            if (*p == '\0') {
                if (strict) return fail(Fault::Kind::Malformed);
                phase_ = Phase::Rest;  // no field: the record is skipped
                break;
            }
            phase_ = Phase::Key;
            key_ = p;
            [[fallthrough]];
        case Phase::Key: {
            const char* const stop = kernel_.find_delim(p, end);
            const auto n = static_cast<std::size_t>(stop - p);
            if (key_ == pending_) {  // the key began in an earlier chunk
                if (n > kMaxKey - key_length_) return fail(Fault::Kind::KeyLength);
                std::memcpy(pending_ + key_length_, p, n);
                key_length_ += n;
            } else {
                key_length_ = static_cast<std::size_t>(stop - key_);
                if (key_length_ > kMaxKey) return fail(Fault::Kind::KeyLength);
            }
            p = stop;
            if (p == end) return p;
            if (*p != '\t') {  // a key but no count text: the count is 0
                if (strict) return fail(Fault::Kind::Malformed);
                phase_ = Phase::Rest;
                break;
            }
            ++p;  // the key's tab
            phase_ = Phase::Separator;
            [[fallthrough]];
        }
        case Phase::Separator:
            if (!strict) {
                while (p != end && *p == '\t') ++p;
            }
            if (p == end) return p;
            if (is_delim(*p)) {  // no count text (or, with --strict, a second tab)
                if (strict) return fail(Fault::Kind::Malformed);
                phase_ = Phase::Rest;
                break;
            }
            phase_ = Phase::Count;
            [[fallthrough]];
        case Phase::Count:
            p = count_.scan(p, end);
            if (count_.out_of_range()) return fail(Fault::Kind::CountRange);
            if (!count_.done()) return p;
            phase_ = Phase::Rest;
            if (!strict) break;
            // Digits, then the line's end, a tab, or a carriage return that ends the line.
            if (!count_.has_digits() || (*p != '\n' && *p != '\t' && *p != '\r'))
                return fail(Fault::Kind::Malformed);
            if (*p != '\r') break;
            ++p;
            phase_ = Phase::CarriageReturn;
            [[fallthrough]];
        case Phase::CarriageReturn:
            if (p == end) return p;
            if (*p != '\n') return fail(Fault::Kind::Malformed);
            phase_ = Phase::Rest;
            break;
        case Phase::Rest:
            break;
    }
    // Rest: nothing more of this line matters but where it ends.
    const void* const feed = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (feed == nullptr) return end;
    if (!commit()) return nullptr;
    return static_cast<const char*>(feed) + 1;
}

// Applies the finished line of scan_line to the run in progress and starts the next.
bool Reducer::commit() {
    if (key_length_ != 0 && !add(key_, key_length_, count_.value())) return false;
    ++line_;
    phase_ = Phase::Lead;
    key_ = nullptr;
    key_length_ = 0;
    count_.reset();
    return true;
}

// Keeps the key of a line that goes on past the current chunk, which its caller may reuse.
void Reducer::stash_key() {
    if (key_length_ == 0 || key_ == pending_) return;
    std::memmove(pending_, key_, key_length_);
    key_ = pending_;
}

// Writes one run's line; a run whose total is 0 writes nothing. The line is formatted in
// place, in the output buffer, when the buffer has room for it.
[[gnu::always_inline]] inline void Reducer::output(const char* key, std::size_t length,
                                                   std::int64_t total) {
    if (total == 0) return;
    if (!out_.has_room(length + kLineTail)) return output_slowly(key, length, total);
    char* const line = out_.end();
    copy_bytes(line, key, length);
    out_.commit(static_cast<std::size_t>(format_tail(line + length, total) - line));
}

// Writes the line of the run in progress, whose total is given. A short key is copied from
// head_, whole: one move of a fixed size, over which the tail is then written. kLong: the
// loop reads long counts first, and most totals are long too (format_long_tail).
template <class Vec, bool kLong>
[[gnu::always_inline]] inline void Reducer::output_run(std::int64_t total) {
    if (total == 0) return;
    // Read before the stores through char*, which could be to any object.
    const std::size_t length = run_length_;
    Sink& out = out_;
    if (length < kHead && out.has_room(kHead + kLineTail)) {
        char* const line = out.end();
        copy_fixed<Vec, kHead>(line, head_);
        char* const end =
            kLong ? format_long_tail<Vec>(line + length, total) : format_tail(line + length, total);
        out.commit(static_cast<std::size_t>(end - line));
        return;
    }
    output(run_, length, total);
}

// Writes one run's line when the output buffer may lack the room for it: in pieces, which
// fill the buffer before it drains. So the buffer always drains full, after the same bytes
// whichever way they came: formatted here, or spliced in whole from a block reduced apart.
// A file is then written in the same blocks, at the same points of its input, however it is
// read.
void Reducer::output_slowly(const char* key, std::size_t length, std::int64_t total) {
    out_.put(key, length);
    char tail[kLineTail];
    out_.put(tail, static_cast<std::size_t>(format_tail(tail, total) - tail));
}

const char* Reducer::fail(Fault::Kind kind) {
    fault_ = {kind, line_};
    return nullptr;
}

}  // namespace reduce
