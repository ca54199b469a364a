#include "reducer.hpp"

#include <string.h>  // memrchr

#include <cstring>
#include <utility>

#include "format.hpp"
#include "scan.hpp"

namespace reduce {

namespace {

// The length of the key of the group before the first: longer than any line, so that the
// first record always closes this group, whose total of 0 writes nothing.
constexpr std::size_t kNoGroup = SIZE_MAX;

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

// What follows the key in a group's line: a tab, the total, a line feed.
constexpr std::size_t kLineTail = 1 + kMaxIntLength + 1;

// Writes that tail at p and returns its end.
[[gnu::always_inline]] inline char* put_tail(char* p, std::int64_t total) {
    *p++ = '\t';
    p += format_int(total, p);
    *p++ = '\n';
    return p;
}

}  // namespace

Reducer::Reducer(Sink& out)
    : out_(out),
      group_key_(std::make_unique_for_overwrite<char[]>(kMaxKey)),
      group_(group_key_.get()),
      group_length_(kNoGroup),
      pending_(std::make_unique_for_overwrite<char[]>(kMaxKey)) {
    // add_run reads 16 bytes of a short key, and either buffer may come to hold one.
    std::memset(group_key_.get(), 0, 16);
    std::memset(pending_.get(), 0, 16);
}

// Adds a count to the group in progress; false, a fault, if the total would leave int64.
[[gnu::always_inline]] inline bool Reducer::add_count(std::int64_t count) {
    if (!__builtin_add_overflow(total_, count, &total_)) return true;
    fail(Fault::Kind::TotalRange);
    return false;
}

// Adds a record to the group in progress, or closes that group and opens the record's own.
bool Reducer::add(const char* key, std::size_t length, std::int64_t count) {
    if (length != group_length_ || !same_bytes(key, group_, length)) open_group(key, length);
    return add_count(count);
}

// Writes the group in progress and starts one for key, with a total of 0. A key in the
// caller's chunk stays there until the chunk is done with (keep_group_key); most groups
// end within the chunk they began in, and are never copied.
[[gnu::always_inline]] inline void Reducer::open_group(const char* key, std::size_t length) {
    output(group_, group_length_, total_);
    if (key == pending_.get()) std::swap(group_key_, pending_);
    group_ = key;
    group_length_ = length;
    total_ = 0;
}

// Copies the group's key into its own buffer if it still lies in the caller's chunk.
void Reducer::keep_group_key() {
    if (group_ == group_key_.get()) return;
    std::memcpy(group_key_.get(), group_, group_length_);
    group_ = group_key_.get();
}

// Whether the line at p starts with the group's key and a tab. The group's key has no
// delimiter in it, so that tab then ends the line's key.
[[gnu::always_inline]] inline bool Reducer::continues_group(const char* p, const char* end) const {
    return group_length_ < static_cast<std::size_t>(end - p) && p[group_length_] == '\t' &&
           same_bytes(p, group_, group_length_);
}

Fault Reducer::feed(std::span<const char> input) {
    if (fault_ || input.empty()) return fault_;
    const char* p = input.data();
    const char* const end = p + input.size();
    // The line carried over from the last chunk, then every line that lies wholly within
    // this one, then the start of the line that goes on into the next.
    if (phase_ != Phase::Lead) p = scan_line(p, end);
    const void* const last_feed = p ? memrchr(p, '\n', static_cast<std::size_t>(end - p)) : nullptr;
    if (last_feed != nullptr) p = scan_lines(p, static_cast<const char*>(last_feed) + 1);
    if (p != nullptr && p != end) p = scan_line(p, end);
    if (p != nullptr && phase_ != Phase::Lead) stash_key();
    keep_group_key();
    return fault_;
}

Fault Reducer::finish() {
    if (fault_) return fault_;
    if (phase_ != Phase::Lead && !commit()) return fault_;
    output(group_, group_length_, total_);
    total_ = 0;
    return fault_;
}

// The count text at p, if it is an optional sign and 1 to 18 digits, which cannot overflow:
// sets count and returns where the digits end. This is the count of nearly every record.
// Null for any other text, which scan_line then reads. The line at p ends in a line feed,
// which stops the digits, so no bound is needed.
[[gnu::always_inline]] inline const char* simple_count(const char* p, std::int64_t& count) {
    const auto digit = [](char c) {
        return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    };
    if (digit(p[0]) <= 9 && digit(p[1]) > 9) {  // one digit, as in the "word<TAB>1" of word counts
        count = digit(p[0]);
        return p + 1;
    }
    const bool negative = *p == '-';
    p += negative || *p == '+';
    const char* const digits = p;
    std::uint64_t magnitude = 0;
    for (; p - digits <= 18 && digit(*p) <= 9; ++p) magnitude = magnitude * 10 + digit(*p);
    if (p == digits || p - digits > 18) return nullptr;
    count = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return p;
}

// Adds up the lines from p on that are the group's key of under 16 bytes, a tab, up to 18
// digits and the line feed, and returns where the first other line starts. These are the
// records of a word count's runs; this loop, which keeps everything it needs in registers,
// takes them at a few instructions each.
[[gnu::always_inline]] inline const char* Reducer::add_run(const char* p, const char* const end) {
    if (group_length_ >= 16 || end - p < 16) return p;
    const char* const last = end - 16;  // the last place from which 16 bytes may be read
    // The key and its tab, as two words to compare each line's first 16 bytes with, and a
    // mask of the bytes that count. The key lies before p, in this chunk or in group_key_,
    // so 16 bytes may be read there too.
    static constexpr unsigned char kOnes[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    char bytes[16];
    std::memcpy(bytes, group_, sizeof bytes);
    bytes[group_length_] = '\t';
    std::uint64_t head[2];
    std::uint64_t mask[2];
    std::memcpy(head, bytes, sizeof head);
    std::memcpy(mask, kOnes + 15 - group_length_, sizeof mask);
    const std::size_t digits_at = group_length_ + 1;
    std::int64_t total = total_;
    std::uint64_t line = line_;
    while (p <= last) {
        std::uint64_t w[2];
        std::memcpy(w, p, sizeof w);
        if ((((w[0] ^ head[0]) & mask[0]) | ((w[1] ^ head[1]) & mask[1])) != 0) break;
        // The digits are read here rather than by simple_count: leaving signs to the general
        // loop makes this one an eighth shorter on word counts.
        const char* const digits = p + digits_at;
        unsigned digit = static_cast<unsigned char>(*digits) - unsigned{'0'};
        if (digit > 9) break;
        std::uint64_t count = digit;
        const char* q = digits + 1;
        if (*q != '\n') {  // more digits, which end before the line feed and so in the chunk
            for (; (digit = static_cast<unsigned char>(*q) - unsigned{'0'}) <= 9 && q - digits < 18;
                 ++q)
                count = count * 10 + digit;
            if (*q != '\n') break;
        }
        std::int64_t sum;  // an overflow is left for the general loop to report
        if (__builtin_add_overflow(total, static_cast<std::int64_t>(count), &sum)) break;
        total = sum;
        ++line;
        p = q + 1;
    }
    total_ = total;
    line_ = line;
    return p;
}

// Reads the whole lines of [p, end), which ends just after a line feed, and returns end, or
// null after a fault. This is the hot loop. Runs of a short key's records go to add_run.
// Of any other line it asks first whether it continues the group in progress (most do),
// and otherwise finds the end of its key; then it reads the count in place. Where the count is
// followed by the line feed, as it nearly always is, the next line starts there and no byte of the
// line is looked at twice. A line whose count is not simply digits, or that is odd in any other
// way, goes to scan_line and the general rules.
const char* Reducer::scan_lines(const char* p, const char* const end) {
    while (p != end) {
        p = add_run(p, end);
        if (p == end) break;
        std::int64_t count;
        const char* rest;  // just after the count, or null if the line is not a simple one
        if (continues_group(p, end)) {
            rest = simple_count(p + group_length_ + 1, count);
        } else {
            const char* const key_end = find_delim(p, end);  // at the latest, the line feed
            const auto key_length = static_cast<std::size_t>(key_end - p);
            rest = key_length - 1 < kMaxKey && *key_end == '\t' ? simple_count(key_end + 1, count)
                                                                : nullptr;
            if (rest != nullptr) open_group(p, key_length);
        }
        if (rest == nullptr) {
            p = scan_line(p, end);  // an unusual line: the general rules read it
            if (p == nullptr) return p;
            continue;
        }
        if (!add_count(count)) return nullptr;
        ++line_;
        if (*rest != '\n')
            rest = static_cast<const char*>(
                std::memchr(rest, '\n', static_cast<std::size_t>(end - rest)));
        p = rest + 1;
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
            if (*p == '\n' || *p == '\0') {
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
    char* const line = out_.room(length + kLineTail);
    if (line == nullptr) return output_slowly(key, length, total);
    copy_bytes(line, key, length);
    out_.commit(static_cast<std::size_t>(put_tail(line + length, total) - line));
}

// Writes one group's line when the output buffer lacks the room for it: drains the buffer
// first, or for a key too long for any buffer, writes the line in pieces.
void Reducer::output_slowly(const char* key, std::size_t length, std::int64_t total) {
    if (length + kLineTail <= out_.capacity()) {
        out_.flush();
        output(key, length, total);
        return;
    }
    out_.put(key, length);
    char tail[kLineTail];
    out_.put(tail, static_cast<std::size_t>(put_tail(tail, total) - tail));
}

const char* Reducer::fail(Fault::Kind kind) {
    fault_ = {kind, line_};
    return nullptr;
}

}  // namespace reduce
