// The reduce filter without its I/O: records in, one line per group out.
//
// Input arrives in chunks of any size, split anywhere; the result does not depend on where.
// Each group of adjacent records with equal keys becomes "key<TAB>total<LF>" in the sink,
// unless its total is 0. The first fault stops everything: from then on feed() and finish()
// only repeat it, and the group in progress is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "count.hpp"
#include "sink.hpp"

namespace reduce {

// The longest key handled; a longer one is a fault.
inline constexpr std::size_t kMaxKey = 1 << 20;

struct Fault {
    enum class Kind : std::uint8_t { None, CountRange, TotalRange, KeyLength };
    Kind kind = Kind::None;
    std::uint64_t line = 0;  // the faulty line, counted from 1

    explicit operator bool() const { return kind != Kind::None; }
    friend bool operator==(const Fault&, const Fault&) = default;
};

class Reducer {
  public:
    explicit Reducer(Sink& out);

    // Takes the next piece of input. Every group that a complete line closes goes to the sink.
    Fault feed(std::span<const char> input);

    // Ends the input: a last line without a line feed counts, then the last group is written.
    Fault finish();

    // For reading a file in blocks at once, each by a reducer of its own (see parallel.hpp).

    // The group in progress: its key and its total so far.
    struct Group {
        const char* key;
        std::size_t length;
        std::int64_t total;
    };

    // Starts afresh, as if just made. first_group_apart: the group that the first record
    // opens may go on from lines before these, so it is not written when it closes; the line
    // that closes it is noted instead (first_group_closed_at).
    void restart(bool first_group_apart);

    // Takes a piece of whole lines, as feed() does, but leaves the key of the group in
    // progress in the piece, where group() points to it.
    Fault feed_whole(std::span<const char> lines);

    // The line, counted from 1, that closed the first group after restart(true); 0 if none.
    std::uint64_t first_group_closed_at() const { return first_group_closed_at_; }

    // What the first group after restart(true) came to, so far, from a total of 0: its key
    // (length 0 if no record has come), its total, the lowest and highest of its running
    // totals (0 among them), and the lines it took, up to the one that closed it.
    struct First {
        const char* key = nullptr;
        std::size_t length = 0;
        std::int64_t total = 0;
        std::int64_t low = 0;
        std::int64_t high = 0;
        std::uint64_t lines = 0;
    };
    First first_group() const;

    // Takes up, as if it had read them, the lines of another reducer's first group, given
    // what they came to there. False, taking up nothing, if a running total could leave
    // int64 here, where the group goes on from one in progress: the lines must then be read.
    bool carry(const First& first);

    // The fault that stopped it, if any.
    Fault fault() const { return fault_; }

    // The number of the line after the last one read, or of the faulty line.
    std::uint64_t line() const { return line_; }

    Group group() const { return {group_, group_length_, total_}; }

    // Takes up where another reducer left off, which read the lines that follow those read
    // here, from the one that closed its first group (see restart). That line closes the
    // group in progress here; then come the groups the other reducer wrote, and its group in
    // progress becomes this one's. It read `lines` lines from there on; if it stopped at a
    // fault, of the given kind, that is on the line after them, and nothing is taken up.
    Fault splice(std::span<const char> written, Group group, std::uint64_t lines,
                 Fault::Kind fault);

  private:
    // Where the line in progress stands.
    enum class Phase : std::uint8_t {
        Lead,       // skipping tabs before the key
        Key,        // in the key
        Separator,  // skipping tabs after the key
        Count,      // in the count text
        Rest,       // waiting for the line feed; everything else is ignored
    };

    // The lines that lie wholly within reach (see feed), compiled once for each way of
    // looking at several bytes at once; the first picks the widest this processor has.
    const char* scan_lines(const char* p, const char* end);
    template <class Vec, bool kFirst>
    const char* scan_lines(const char* p, const char* end);
    const char* scan_lines_portable(const char* p, const char* end);
    const char* scan_lines_sse2(const char* p, const char* end);
    const char* scan_lines_avx2(const char* p, const char* end);
    const char* scan_lines_neon(const char* p, const char* end);
    const char* first_lines_portable(const char* p, const char* end);
    const char* first_lines_sse2(const char* p, const char* end);
    const char* first_lines_avx2(const char* p, const char* end);
    const char* first_lines_neon(const char* p, const char* end);
    template <class Vec>
    bool continues_group(const char* p) const;
    template <class Vec>
    bool is_group_key(const char* key, std::size_t length) const;

    const char* scan_line(const char* p, const char* end);
    bool commit();
    bool add(const char* key, std::size_t length, std::int64_t count);
    template <bool kInReach, class Vec = Base>
    void open_group(const char* key, std::size_t length, std::int64_t total, std::uint64_t line);
    void scan(std::span<const char> input);
    void stash_key();
    void keep_group_key();
    template <class Vec>
    void output_group(std::int64_t total);
    void output(const char* key, std::size_t length, std::int64_t total);
    [[gnu::noinline]] void output_slowly(const char* key, std::size_t length, std::int64_t total);
    const char* fail(Fault::Kind kind);

    // A group key shorter than this is compared, with its tab, from head_.
    static constexpr std::size_t kHead = 64;

    Sink& out_;
    Fault fault_;
    std::uint64_t line_;

    // The group in progress. The key's bytes are at group_: in the caller's chunk while the
    // group began there, and in group_key_ between chunks. A key shorter than kHead is also
    // in head_, followed by a tab; head_need_ has a bit for each of those bytes that the
    // first comparison of a line with head_ looks at. Before the first record the group is
    // a placeholder that no record can match (see restart).
    std::unique_ptr<char[]> group_key_;
    const char* group_;
    std::size_t group_length_;
    std::uint64_t head_need_;
    std::int64_t total_;
    alignas(kHead) char head_[kHead] = {};
    bool first_group_apart_;
    std::uint64_t first_group_closed_at_;
    First first_;  // its key, total (once closed) and the extremes of its running totals

    // The line in progress. Its key points into the caller's chunk while the line lies within
    // it, and into pending_ once the line has straddled a chunk boundary.
    Phase phase_;
    const char* key_;
    std::size_t key_length_;  // 0: the record has no field
    CountParser count_;
    std::unique_ptr<char[]> pending_;
};

}  // namespace reduce
