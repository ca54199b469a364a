#include "reducer.hpp"

#include <string.h>  // memrchr

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "format.hpp"
#include "scan.hpp"

namespace reduce {

namespace {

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

// Widens [low, high] to take in total: the extremes of the first group's running totals,
// while it is followed apart (see restart).
[[gnu::always_inline]] inline void take_in(std::int64_t& low, std::int64_t& high,
                                           std::int64_t total) {
    low = std::min(low, total);
    high = std::max(high, total);
}

// What follows the key in a group's line: a tab, the total, a line feed.
constexpr std::size_t kLineTail = 1 + kMaxIntLength + 1;

// The tails of the totals below 1000, which most groups come to: each in the first bytes of
// a word, in the order they are stored. A line's tail is then one store, rather than digits
// told apart by branches; its length is counted, not looked up, so that where the next line
// goes waits on no load.
constexpr std::size_t kShortTotals = 1000;
constexpr auto kShortTail = [] {
    std::array<std::uint64_t, kShortTotals> tails{};
    for (unsigned total = 0; total < kShortTotals; ++total) {
        std::array<char, 8> tail{'\t'};
        std::size_t n = 1;
        if (total >= 100) tail[n++] = static_cast<char>('0' + total / 100);
        if (total >= 10) tail[n++] = static_cast<char>('0' + total / 10 % 10);
        tail[n++] = static_cast<char>('0' + total % 10);
        tail[n] = '\n';
        tails[total] = std::bit_cast<std::uint64_t>(tail);
    }
    return tails;
}();

// Writes that tail at p and returns its end. It may write up to kLineTail bytes.
[[gnu::always_inline]] inline char* put_tail(char* p, std::int64_t total) {
    static_assert(kLineTail >= sizeof kShortTail[0]);
    if (static_cast<std::uint64_t>(total) < kShortTotals) {
        std::memcpy(p, &kShortTail[static_cast<std::size_t>(total)], sizeof kShortTail[0]);
        return p + 3 + (total >= 10) + (total >= 100);
    }
    *p++ = '\t';
    p += format_int(total, p);
    *p++ = '\n';
    return p;
}

}  // namespace

Reducer::Reducer(Sink& out)
    : out_(out),
      group_key_(std::make_unique_for_overwrite<char[]>(kMaxKey)),
      pending_(std::make_unique_for_overwrite<char[]>(kMaxKey)) {
    restart(false);
}

// Adds a record of scan_line to the group in progress, or closes that group and opens the
// record's own; false, a fault, if the total would leave int64.
bool Reducer::add(const char* key, std::size_t length, std::int64_t count) {
    if (length != group_length_ || !same_bytes(key, group_, length)) {
        open_group<false>(key, length, total_, line_);
        total_ = 0;
    }
    if (__builtin_add_overflow(total_, count, &total_)) {
        fail(Fault::Kind::TotalRange);
        return false;
    }
    if (first_group_apart_) take_in(first_.low, first_.high, total_);
    return true;
}

// Writes the group in progress, whose total is given, and makes the key the group's. The
// caller starts the new total. A key in the caller's chunk stays there until the chunk is
// done with (keep_group_key); most groups end within the chunk they began in, and are never
// copied. kInReach: the key lies within reach (see feed), so head_ can be filled by moving
// a whole head's worth of bytes rather than just the key's.
template <bool kInReach, class Vec>
[[gnu::always_inline]] inline void Reducer::open_group(const char* key, std::size_t length,
                                                       std::int64_t total, std::uint64_t line) {
    if (first_group_apart_) [[unlikely]] {
        if (group_length_ == 0) {  // the first record's: the group followed apart
            first_.key = key;
            first_.length = length;
        } else {  // the first group closes
            first_group_apart_ = false;
            first_group_closed_at_ = line;
            first_.total = total;
        }
    } else {
        output_group<Vec>(total);
    }
    if (key == pending_.get()) std::swap(group_key_, pending_);
    group_ = key;
    group_length_ = length;
    if (length < kHead) {
        if constexpr (kInReach) {
            copy_block<Vec>(head_, key);
        } else {
            std::memcpy(head_, key, length);
        }
        head_[length] = '\t';
        // The key's bytes and the tab, as far as one comparison goes.
        head_need_ = first_bytes<Base>(std::min(length + 1, std::size_t{64 / Base::kBitsPerByte}));
    }
}

// Copies the group's key into its own buffer if it still lies in the caller's chunk.
void Reducer::keep_group_key() {
    if (group_ == group_key_.get()) return;
    std::memcpy(group_key_.get(), group_, group_length_);
    group_ = group_key_.get();
}

// How far past a line's line feed, and before the count of a line, the hot loop may read:
// lines that end at least kReach bytes before the end of the chunk, and begin at least
// kBehind bytes after its start, are within reach, and the loop reads any of their bytes in
// whole words and vectors, without a bound.
constexpr std::size_t kReach = 64;
constexpr std::size_t kBehind = 16;

Fault Reducer::feed(std::span<const char> input) {
    scan(input);
    keep_group_key();
    return fault_;
}

Fault Reducer::feed_whole(std::span<const char> lines) {
    scan(lines);
    return fault_;
}

// The group before the first record has an empty key, which no record has, so that no line
// continues it; the hot loop, whose comparisons with head_ would take a line that starts with
// a tab for it, waits for a group of a record (see scan). Its total of 0 writes nothing when
// the first record closes it.
void Reducer::restart(bool first_group_apart) {
    fault_ = {};
    line_ = 1;
    group_ = group_key_.get();
    group_length_ = 0;
    head_need_ = 0;
    total_ = 0;
    first_group_apart_ = first_group_apart;
    first_group_closed_at_ = 0;
    first_ = {};
    phase_ = Phase::Lead;
    key_ = nullptr;
    key_length_ = 0;
    count_.reset();
}

Reducer::First Reducer::first_group() const {
    First first = first_;
    if (first_group_apart_) {  // still in progress
        first.total = total_;
        first.lines = line_ - 1;
    } else {
        first.lines = first_group_closed_at_ - 1;
    }
    return first;
}

bool Reducer::carry(const First& first) {
    if (fault_) return false;
    if (first.length != 0) {
        if (first.length == group_length_ && same_bytes(first.key, group_, first.length)) {
            // Every running total lies between the lowest and the highest: if those two stay
            // in range from here, so does every other, and the last.
            std::int64_t lowest, highest;
            if (__builtin_add_overflow(total_, first.low, &lowest) ||
                __builtin_add_overflow(total_, first.high, &highest))
                return false;
            total_ += first.total;
        } else {
            open_group<false>(first.key, first.length, total_, line_);
            total_ = first.total;
        }
    }
    line_ += first.lines;
    return true;
}

Fault Reducer::splice(std::span<const char> written, Group group, std::uint64_t lines,
                      Fault::Kind fault) {
    if (fault_) return fault_;
    open_group<false>(group.key, group.length, total_, line_);
    out_.put(written.data(), written.size());
    line_ += lines;
    if (fault != Fault::Kind::None) {
        fail(fault);
        return fault_;
    }
    total_ = group.total;
    keep_group_key();
    return fault_;
}

// Reads a piece of input: every line that it completes, and the start of one that it does not.
void Reducer::scan(std::span<const char> input) {
    if (fault_ || input.empty()) return;
    const char* p = input.data();
    const char* const end = p + input.size();
    // The line carried over from the last chunk and any others near its start or before the
    // first record, then every line within reach, then the few lines left and the start of one
    // that goes on into the next chunk.
    const char* const behind = p + kBehind;
    if (phase_ != Phase::Lead) p = scan_line(p, end);
    while (p != nullptr && (p < behind || group_length_ == 0) && p != end) p = scan_line(p, end);
    if (p != nullptr && end - p > static_cast<std::ptrdiff_t>(kReach)) {
        const void* const last_feed = memrchr(p, '\n', static_cast<std::size_t>(end - kReach - p));
        if (last_feed != nullptr) p = scan_lines(p, static_cast<const char*>(last_feed) + 1);
    }
    while (p != nullptr && p != end) p = scan_line(p, end);
    if (p != nullptr && phase_ != Phase::Lead) stash_key();
}

Fault Reducer::finish() {
    if (fault_) return fault_;
    if (phase_ != Phase::Lead && !commit()) return fault_;
    output_group<Base>(total_);
    total_ = 0;
    return fault_;
}

namespace {

// Past the tabs at p, of which there is at least one, up to the first other byte, which comes
// before the line's end. Most often there is just the one; more go four at a time, which a
// comparison with an immediate operand takes (eight would need the pattern in a register,
// which the hot loop would keep filling again).
[[gnu::always_inline]] inline const char* past_tabs(const char* p) {
    if (*++p != '\t') return p;
    for (;; p += 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        if (w != 0x09090909) break;
    }
    while (*p == '\t') ++p;
    return p;
}

// Whether the n bytes at a and b, at least one, are equal, a being within reach and b
// having at least Vec::kWidth bytes there. The comparison stops at the first window that
// differs.
template <class Vec>
[[gnu::always_inline]] inline bool same_in_reach(const char* a, const char* b, std::size_t n) {
    constexpr std::size_t kWidth = Vec::kWidth;
    constexpr std::uint64_t kAll = first_bytes<Vec>(kWidth);
    if (n < kWidth) return ((Vec::same(a, b) ^ kAll) & first_bytes<Vec>(n)) == 0;
    for (std::size_t i = 0; i + kWidth < n; i += kWidth) {
        if (Vec::same(a + i, b + i) != kAll) return false;
    }
    return Vec::same(a + n - kWidth, b + n - kWidth) == kAll;  // the last window, overlapping
}

// The first tab, line feed or NUL at or after p, which is within reach. The other bytes
// below line feed that Vec::delims may find, which keys seldom hold, are passed over.
template <class Vec>
[[gnu::always_inline]] inline const char* delim_in_reach(const char* p) {
    // The line's first bytes, loaded just before to compare with the group's key, are loaded
    // again here: kept in a register for this, they would cost a move on every line that
    // goes on with its group. The empty statement hides from the compiler that p is the same.
    asm("" : "+r"(p));
    for (;;) {
        const std::uint64_t mask = Vec::delims(p);
        if (mask == 0) {
            p += Vec::kWidth;
            continue;
        }
        p += first_byte<Vec>(mask);
        if (*p == '\t' || *p == '\n' || *p == '\0') return p;
        ++p;
    }
}

// Just after the line feed that ends the line, given a place p in it that is within reach.
template <class Vec>
[[gnu::always_inline]] inline const char* after_line(const char* p) {
    if (p[0] == '\r' && p[1] == '\n') return p + 2;
    for (;; p += Vec::kWidth) {
        const std::uint64_t mask = Vec::feeds(p);
        if (mask != 0) return p + first_byte<Vec>(mask) + 1;
    }
}

// Where the line after a count starts, or null if the count is out of range; and the count.
struct Taken {
    const char* next;
    std::int64_t count;
};

// What a count read up to rest comes to: rest is where its number ends, or null if it is out
// of range.
template <class Vec>
[[gnu::always_inline]] inline Taken taken_to(const char* rest, std::int64_t count) {
    if (rest == nullptr) return {nullptr, 0};
    return {*rest == '\n' ? rest + 1 : after_line<Vec>(rest), count};
}

// Whether the count text at q, whose first digit has the value first, is a count of up to
// three digits, as most are: if so, sets taken to the count and where the next line starts.
// A line feed just after the digits is looked for first, as most lines have it; anything
// else after them (CR LF, further fields) then has the line's end found from there, where
// reading the count again from its start would cost as much as the rest of the line.
template <class Vec>
[[gnu::always_inline]] inline bool short_count(const char* q, unsigned first, Taken& taken) {
    if (q[1] == '\n') return taken = {q + 2, first}, true;
    const unsigned second = detail::digit(q[1]);
    if (second > 9) return taken = {after_line<Vec>(q + 1), first}, true;
    if (q[2] == '\n') return taken = {q + 3, first * 10 + second}, true;
    const unsigned third = detail::digit(q[2]);
    if (third > 9) return taken = {after_line<Vec>(q + 2), first * 10 + second}, true;
    if (q[3] == '\n') return taken = {q + 4, (first * 10 + second) * 10 + third}, true;
    if (detail::digit(q[3]) > 9)
        return taken = {after_line<Vec>(q + 3), (first * 10 + second) * 10 + third}, true;
    return false;
}

// The count of the line whose count text starts at q, just after a key's tab, and where
// the next line starts: after the line feed that follows the count, or that ends whatever
// follows it.
template <class Vec>
[[gnu::always_inline]] inline Taken count_at(const char* q) {
    Taken taken;
    if (const unsigned first = detail::digit(q[0]); first <= 9) {
        if (short_count<Vec>(q, first, taken)) return taken;
        // Four digits or more, read many at a time.
        std::uint64_t magnitude;
        const char* const rest = detail::digits_at(q, magnitude, INT64_MAX);
        return taken_to<Vec>(rest, static_cast<std::int64_t>(magnitude));
    } else if (detail::is_space(*q)) {
        // White space before the count: one byte, as in aligned columns, is told by a branch
        // that the processor learns; two or three, as in a varying mix, are stepped over
        // without one. Then most counts are short.
        unsigned first = detail::digit(*++q);
        if (first > 9) {
            const bool second = detail::is_space(q[0]);
            q += second + (second & detail::is_space(q[1]));
            first = detail::digit(*q);
        }
        if (first <= 9 && short_count<Vec>(q, first, taken)) return taken;
    } else if (*q == '\t' || *q == '+') {
        // Tabs before the count text, or a plus sign, which only digits may follow.
        const bool sign = *q == '+';
        q = sign ? q + 1 : past_tabs(q);
        if (const unsigned first = detail::digit(*q); first <= 9) {
            if (short_count<Vec>(q, first, taken)) return taken;
        } else if (sign) {
            return {after_line<Vec>(q), 0};
        }
    }
    std::int64_t count;
    const char* const rest = read_count(q, count);
    return taken_to<Vec>(rest, count);
}

}  // namespace

// Whether the line at p, which is within reach, starts with the group's key and a tab. The
// key holds no delimiter, so that tab then ends the line's key. A key that fits in one
// vector with its tab takes one comparison.
template <class Vec>
[[gnu::always_inline]] inline bool Reducer::continues_group(const char* p) const {
    if (group_length_ < Vec::kWidth) return (Vec::same(p, head_) & head_need_) == head_need_;
    if (group_length_ < kHead) return same_in_reach<Vec>(p, head_, group_length_ + 1);
    return same_in_reach<Vec>(p, group_, group_length_) && p[group_length_] == '\t';
}

// Whether key, of the given length and within reach, is the group's.
template <class Vec>
[[gnu::always_inline]] inline bool Reducer::is_group_key(const char* key,
                                                         std::size_t length) const {
    return length == group_length_ &&
           same_in_reach<Vec>(key, length < kHead ? head_ : group_, length);
}

const char* Reducer::scan_lines(const char* p, const char* end) {
    using Lines = const char* (Reducer::*)(const char*, const char*);
#ifdef REDUCE_X86
    const Lines first = detail::kHaveAvx2 ? &Reducer::first_lines_avx2 : &Reducer::first_lines_sse2;
    const Lines rest = detail::kHaveAvx2 ? &Reducer::scan_lines_avx2 : &Reducer::scan_lines_sse2;
#elif defined(REDUCE_NEON)
    const Lines first = &Reducer::first_lines_neon, rest = &Reducer::scan_lines_neon;
#else
    const Lines first = &Reducer::first_lines_portable, rest = &Reducer::scan_lines_portable;
#endif
    // A block's first group, followed apart, has a loop of its own that notes its running
    // totals, until it closes; the lines after it have the loop that does not.
    if (first_group_apart_) [[unlikely]] {
        p = (this->*first)(p, end);
        if (p == nullptr || p == end) return p;
    }
    return (this->*rest)(p, end);
}

// Each is the whole of the hot loop in one function, compiled for its processor: nothing is
// called from it but to write a full output buffer. The group's head_need_ is made once for
// all of them, so their masks have the same bits for each byte.
#ifdef REDUCE_X86
static_assert(Avx2::kBitsPerByte == Base::kBitsPerByte);
[[gnu::flatten]] const char* Reducer::scan_lines_sse2(const char* p, const char* end) {
    return scan_lines<Sse2, false>(p, end);
}
[[gnu::flatten]] const char* Reducer::first_lines_sse2(const char* p, const char* end) {
    return scan_lines<Sse2, true>(p, end);
}
[[gnu::flatten, gnu::target("avx2,bmi,bmi2")]] const char* Reducer::scan_lines_avx2(
    const char* p, const char* end) {
    return scan_lines<Avx2, false>(p, end);
}
[[gnu::flatten, gnu::target("avx2,bmi,bmi2")]] const char* Reducer::first_lines_avx2(
    const char* p, const char* end) {
    return scan_lines<Avx2, true>(p, end);
}
#elif defined(REDUCE_NEON)
[[gnu::flatten]] const char* Reducer::scan_lines_neon(const char* p, const char* end) {
    return scan_lines<Neon, false>(p, end);
}
[[gnu::flatten]] const char* Reducer::first_lines_neon(const char* p, const char* end) {
    return scan_lines<Neon, true>(p, end);
}
#else
[[gnu::flatten]] const char* Reducer::scan_lines_portable(const char* p, const char* end) {
    return scan_lines<Portable, false>(p, end);
}
[[gnu::flatten]] const char* Reducer::first_lines_portable(const char* p, const char* end) {
    return scan_lines<Portable, true>(p, end);
}
#endif

// Reads the lines of [p, end), all within reach, and returns end, or null after a fault.
// This is the hot loop, and it takes every kind of line. It asks first whether a line
// continues the group in progress, as most do, a short key's lines in a loop of their own;
// if not, it finds the line's key and opens its group. Each line's count is read in place,
// and the next line starts after the line feed that follows the count, or that ends
// whatever follows it. kFirst: the group in progress is the first, followed apart (see
// restart), and the loop stops once that group has closed.
template <class Vec, bool kFirst>
const char* Reducer::scan_lines(const char* p, const char* const end) {
    std::int64_t total = total_;  // in registers: a store through a char* could be to any
    std::uint64_t line = line_;   // object, and would force reloads
    std::int64_t low = first_.low, high = first_.high;
    const auto stop = [&](Fault::Kind kind) {
        line_ = line;
        return fail(kind);
    };
    // Adds a line of the group in progress, whose count text starts at q.
    const auto add = [&](const char* q) {
        const Taken taken = count_at<Vec>(q);
        if (taken.next == nullptr) return stop(Fault::Kind::CountRange);
        if (__builtin_add_overflow(total, taken.count, &total))
            return stop(Fault::Kind::TotalRange);
        if constexpr (kFirst) take_in(low, high, total);
        ++line;
        return taken.next;
    };
    while (p != end) {
        if (group_length_ < Vec::kWidth) {  // a key and tab that one comparison takes
            const std::size_t head = group_length_ + 1;
            const std::uint64_t need = head_need_;
            while (p != end && (Vec::same(p, head_) & need) == need) {
                if ((p = add(p + head)) == nullptr) return p;
            }
            if (p == end) break;
        }
        // Tabs before the key are skipped; then the line may still be the group's.
        const char* const key = *p == '\t' ? past_tabs(p) : p;
        if ((key != p || group_length_ >= Vec::kWidth) && continues_group<Vec>(key)) {
            if ((p = add(key + group_length_ + 1)) == nullptr) return p;
            continue;
        }
        // A new key, a key without count text, or no field at all.
        const char* const key_end = delim_in_reach<Vec>(key);
        const auto length = static_cast<std::size_t>(key_end - key);
        if (length - 1 >= kMaxKey) {
            if (length != 0) return stop(Fault::Kind::KeyLength);
            p = *key_end == '\n' ? key_end + 1 : after_line<Vec>(key_end);  // no field
        } else if (*key_end != '\t') {  // a key without count text, which counts 0
            if (!is_group_key<Vec>(key, length)) {
                open_group<true, Vec>(key, length, total, line);
                total = 0;
            }
            p = after_line<Vec>(key_end);
        } else {  // a key and its tab: not the group's, or the comparison would have told
            const Taken taken = count_at<Vec>(key_end + 1);
            if (taken.next == nullptr) return stop(Fault::Kind::CountRange);
            open_group<true, Vec>(key, length, total,
                                  line);  // only now: a faulty line closes no group
            total = taken.count;
            // The first record's count, if this is the group followed apart.
            if (kFirst && first_group_apart_) take_in(low, high, total);
            p = taken.next;
        }
        ++line;
        if (kFirst && !first_group_apart_) break;
    }
    total_ = total;
    line_ = line;
    if constexpr (kFirst) {
        first_.low = low;
        first_.high = high;
    }
    return p;
}

// Reads the line in progress from [p, end) up to and including its line feed, and returns
// where it stopped: after the line feed, at end if the line goes on, or null after a fault.
const char* Reducer::scan_line(const char* p, const char* end) {
    switch (phase_) {
        case Phase::Lead:
            while (p != end && *p == '\t') ++p;
            if (p == end) return p;
            if (*p == '\n') {  // no field, and the line ends: no record, nothing to commit
                ++line_;
                return p + 1;
            }
            if (*p == '\0') {
                phase_ = Phase::Rest;  // no field: the record is skipped
                break;
            }
            phase_ = Phase::Key;
            key_ = p;
            [[fallthrough]];
        case Phase::Key: {
            const char* const stop = find_delim(p, end);
            const auto n = static_cast<std::size_t>(stop - p);
            if (key_ == pending_.get()) {  // the key began in an earlier chunk
                if (n > kMaxKey - key_length_) return fail(Fault::Kind::KeyLength);
                std::memcpy(pending_.get() + key_length_, p, n);
                key_length_ += n;
            } else {
                key_length_ = static_cast<std::size_t>(stop - key_);
                if (key_length_ > kMaxKey) return fail(Fault::Kind::KeyLength);
            }
            p = stop;
            if (p == end) return p;
            if (*p != '\t') {
                phase_ = Phase::Rest;  // a key but no count text: the count is 0
                break;
            }
            phase_ = Phase::Separator;
            [[fallthrough]];
        }
        case Phase::Separator:
            while (p != end && *p == '\t') ++p;
            if (p == end) return p;
            if (*p == '\n' || *p == '\0') {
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

// Applies the finished line of scan_line to the group in progress and starts the next.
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
    if (key_length_ == 0 || key_ == pending_.get()) return;
    std::memmove(pending_.get(), key_, key_length_);
    key_ = pending_.get();
}

// Writes one group's line; a group whose total is 0 writes nothing. The line is formatted in
// place, in the output buffer, when the buffer has room for it.
[[gnu::always_inline]] inline void Reducer::output(const char* key, std::size_t length,
                                                   std::int64_t total) {
    if (total == 0) return;
    if (!out_.has_room(length + kLineTail)) return output_slowly(key, length, total);
    char* const line = out_.end();
    copy_bytes(line, key, length);
    out_.commit(static_cast<std::size_t>(put_tail(line + length, total) - line));
}

// Writes the line of the group in progress, whose total is given. A short key is copied from
// head_, whole: one move of a fixed size, over which the tail is then written.
template <class Vec>
[[gnu::always_inline]] inline void Reducer::output_group(std::int64_t total) {
    if (total == 0) return;
    // Read before the stores through char*, which could be to any object.
    const std::size_t length = group_length_;
    Sink& out = out_;
    if (length < kHead && out.has_room(kHead + kLineTail)) {
        char* const line = out.end();
        copy_block<Vec>(line, head_);
        out.commit(static_cast<std::size_t>(put_tail(line + length, total) - line));
        return;
    }
    output(group_, length, total);
}

// Writes one group's line when the output buffer may lack the room for it: in pieces, which
// fill the buffer before it drains. So the buffer always drains full, after the same bytes
// whichever way they came: formatted here, or spliced in whole from a block reduced apart
// (see parallel.hpp). A file is then written in the same blocks, at the same points of its
// input, however it is read.
void Reducer::output_slowly(const char* key, std::size_t length, std::int64_t total) {
    out_.put(key, length);
    char tail[kLineTail];
    out_.put(tail, static_cast<std::size_t>(put_tail(tail, total) - tail));
}

const char* Reducer::fail(Fault::Kind kind) {
    fault_ = {kind, line_};
    return nullptr;
}

}  // namespace reduce
