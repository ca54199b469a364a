// The reduce filter without its I/O: records in, one line per run out.
//
// Input arrives in chunks of any size, split anywhere; the result does not depend on where.
// Each run of adjacent records with equal keys becomes "key<TAB>total<LF>" in the sink, unless
// its total is 0. The first fault stops everything: from then on feed() and finish() only
// repeat it, and the run in progress is never written.
//
// A file can also be read in blocks at once, each by a reducer of its own (parallel.hpp): one
// call sums up a block's whole lines (summarize), and one takes that summary up into the
// reducer that reads the file in order (absorb), as if it had read the lines itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "count.hpp"
#include "fault.hpp"
#include "memory.hpp"
#include "record.hpp"
#include "sink.hpp"

namespace reduce {

class Reducer;
struct BlockSummary;

// A kernel's loops (arch/kernels.hpp), each compiled for its processor.
struct Kernel;

// The kernels that this build has and this processor runs, best first; chosen once.
std::span<const Kernel* const> kernels();

// The name a kernel goes by.
const char* name_of(const Kernel& kernel);

// How far past a line's line feed, and before the count of a line, the loops may read: a line
// that ends at least kReach bytes before the end of what is at hand, and begins at least
// kBehind bytes after its start, is within reach, and its bytes are read in whole words and
// vectors, without a bound. The lines nearer the edges of a chunk are read a byte at a time.
inline constexpr std::size_t kReach = 64;
inline constexpr std::size_t kBehind = 16;

// The run in progress: its key and its total so far.
struct Run {
    const char* key = nullptr;
    std::size_t length = 0;
    std::int64_t total = 0;
};

// What a block's whole lines come to, read apart from the lines before them.
struct BlockSummary {
    // The run that the lines' first record opens, which may go on from the lines before.
    struct First {
        Run run;                  // its key (length 0: there is no record) and total from 0
        std::int64_t low = 0;     // the lowest and highest of its running totals from 0, 0
        std::int64_t high = 0;    // among them
        std::uint64_t lines = 0;  // the lines up to the one that closes it, those before its
        std::size_t bytes = 0;    // first record (which have no field) among them; their bytes
        bool read = false;        // false: reading it stopped at a fault (which, from another
                                  // total, may not be one), and its lines are read again
    } first;
    // Whether a line closes the first run; if so, what the lines from there on came to:
    bool closed = false;
    std::span<const char> written;  // the lines of the runs they closed, the first run's aside
    Run last;                       // the run in progress at their end, its key in the block
    std::uint64_t lines = 0;        // the lines they took, the closing one first, up to a fault
    Fault::Kind fault = Fault::Kind::None;  // the fault on the line after those, if any
};

// The room a reducer's key buffers take.
inline constexpr std::size_t kKeyBuffers = 2 * kMaxKey;

class Reducer {
  public:
    // keys, if not empty, is kKeyBuffers bytes for the reducer's key buffers, which it maps
    // for itself otherwise.
    explicit Reducer(Sink& out, Checks checks = {}, const Kernel& kernel = *kernels()[0],
                     std::span<char> keys = {});

    // Takes the next piece of input. Every run that a complete line closes goes to the sink.
    Fault feed(std::span<const char> input);

    // Ends the input: a last line without a line feed counts, then the last run is written.
    Fault finish();

    // The fault that stopped it, if any.
    Fault fault() const { return fault_; }

    // Whether it had the memory for its key buffers; without, it must not be fed.
    bool has_memory() const { return run_key_ != nullptr; }

    // Sums up a block's whole lines, starting afresh: the lines of the runs they close after
    // the first go to the sink. kBehind bytes before the lines and kReach after them may be
    // read. The summary points into the lines and the sink's buffer.
    BlockSummary summarize(std::span<const char> lines);

    // Takes up a block's whole lines, given what they came to, as if it read them: the caller
    // has fed the lines before them, up to the first line feed of the block, and feeds the
    // rest of the block after.
    Fault absorb(const BlockSummary& block, std::span<const char> lines);

  private:
    // Where the line in progress stands, in the reading that can stop at any byte.
    enum class Phase : std::uint8_t {
        Lead,            // skipping tabs before the key
        Key,             // in the key
        Separator,       // just past the key's tab
        Count,           // in the count text
        CarriageReturn,  // just past a carriage return after a count's digits (--strict)
        Rest,            // waiting for the line feed; everything else is ignored
    };

    // The loops that read lines within reach (see the Kernel table in reducer.cpp).
    template <class Vec, bool kChecked, bool kFirstRun, bool kLong>
    const char* lines(const char* p, const char* end, BlockSummary::First& first);
    template <class Vec>
    bool continues_run(const char* p) const;
    template <class Vec>
    bool is_run_key(const char* key, std::size_t length) const;
    friend struct KernelTable;

    void restart();
    void scan(std::span<const char> input);
    const char* scan_line(const char* p, const char* end);
    bool commit();
    bool add(const char* key, std::size_t length, std::int64_t count);
    template <bool kChecked, bool kInReach, class Vec, bool kLong = false>
    bool open_run(const char* key, std::size_t length, std::int64_t total);
    bool carry(const BlockSummary::First& first);
    void splice(const BlockSummary& block);
    void stash_key();
    void keep_run_key();
    template <class Vec, bool kLong = false>
    void output_run(std::int64_t total);
    void output(const char* key, std::size_t length, std::int64_t total);
    [[gnu::noinline]] void output_slowly(const char* key, std::size_t length, std::int64_t total);
    const char* fail(Fault::Kind kind);

    // A run key shorter than this is compared, with its tab, from head_.
    static constexpr std::size_t kHead = 64;

    Sink& out_;
    const Checks checks_;
    const Kernel& kernel_;
    Fault fault_;
    std::uint64_t line_;

    // The run in progress. The key's bytes are at run_: in the caller's chunk while the run
    // began there, and in run_key_ between chunks. A key shorter than kHead is also in head_,
    // followed by a tab; head_need_ has a bit for each of those bytes that the first
    // comparison of a line with head_ looks at. Before the first record the run is a
    // placeholder with an empty key, which no line continues, and a total of 0.
    Mapping keys_;  // run_key_ and pending_, which trade places, if mapped here
    char* run_key_;
    const char* run_;
    std::size_t run_length_;
    std::uint64_t head_need_;
    std::int64_t total_;
    alignas(kHead) char head_[kHead] = {};

    // Whether the loops that read lines read counts of four digits or more first, as most of
    // the last one's counts were (of a loop that read at least kLengthsSeen lines). Only how
    // fast a count is read depends on it, never what it comes to; it is kept from one block
    // to the next.
    bool long_counts_ = false;
    static constexpr std::uint64_t kLengthsSeen = 64;

    // The line in progress. Its key points into the caller's chunk while the line lies within
    // it, and into pending_ once the line has straddled a chunk boundary.
    Phase phase_;
    const char* key_;
    std::size_t key_length_;  // 0: the record has no field
    CountParser count_;
    char* pending_;
};

}  // namespace reduce
