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

  private:
    // Where the line in progress stands.
    enum class Phase : std::uint8_t {
        Lead,       // skipping tabs before the key
        Key,        // in the key
        Separator,  // skipping tabs after the key
        Count,      // in the count text
        Rest,       // waiting for the line feed; everything else is ignored
    };

    const char* scan_lines(const char* p, const char* end);
    const char* add_run(const char* p, const char* end);
    const char* scan_line(const char* p, const char* end);
    bool commit();
    bool add(const char* key, std::size_t length, std::int64_t count);
    bool add_count(std::int64_t count);
    void open_group(const char* key, std::size_t length);
    bool continues_group(const char* p, const char* end) const;
    void stash_key();
    void keep_group_key();
    void output(const char* key, std::size_t length, std::int64_t total);
    [[gnu::noinline]] void output_slowly(const char* key, std::size_t length, std::int64_t total);
    const char* fail(Fault::Kind kind);

    Sink& out_;
    Fault fault_;
    std::uint64_t line_ = 1;

    // The group in progress. The key's bytes are at group_: in the caller's chunk while the
    // group began there, and in group_key_ between chunks. Before the first record the key
    // is a placeholder that no record can match (see the constructor).
    std::unique_ptr<char[]> group_key_;
    const char* group_;
    std::size_t group_length_;
    std::int64_t total_ = 0;

    // The line in progress. Its key points into the caller's chunk while the line lies within
    // it, and into pending_ once the line has straddled a chunk boundary.
    Phase phase_ = Phase::Lead;
    const char* key_ = nullptr;
    std::size_t key_length_ = 0;  // 0: the record has no field
    CountParser count_;
    std::unique_ptr<char[]> pending_;
};

}  // namespace reduce
