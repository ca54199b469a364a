#include "reducer.hpp"

#include <cstring>
#include <utility>

#include "format.hpp"
#include "scan.hpp"

namespace reduce {

Reducer::Reducer(Sink& out)
    : out_(out),
      group_key_(std::make_unique_for_overwrite<char[]>(kMaxKey)),
      pending_(std::make_unique_for_overwrite<char[]>(kMaxKey)) {}

Fault Reducer::feed(std::span<const char> input) {
    if (fault_) return fault_;
    const char* p = input.data();
    const char* const end = p + input.size();
    while (p != end && p != nullptr) p = scan_line(p, end);
    if (!fault_ && phase_ != Phase::Lead) stash_key();
    return fault_;
}

Fault Reducer::finish() {
    if (fault_) return fault_;
    if (phase_ != Phase::Lead && !commit()) return fault_;
    output({group_key_.get(), group_length_}, total_);
    group_length_ = 0;
    total_ = 0;
    return fault_;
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

// Applies the finished record to the group in progress and starts the next line.
bool Reducer::commit() {
    if (key_length_ != 0) {
        const std::string_view key(key_, key_length_);
        if (key != std::string_view(group_key_.get(), group_length_)) {
            output({group_key_.get(), group_length_}, total_);
            if (key_ == pending_.get()) {
                std::swap(group_key_, pending_);
            } else {
                std::memcpy(group_key_.get(), key_, key_length_);
            }
            group_length_ = key_length_;
            total_ = 0;
        }
        if (__builtin_add_overflow(total_, count_.value(), &total_)) {
            fail(Fault::Kind::TotalRange);
            return false;
        }
    }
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

// Writes one group's line; a group whose total is 0 writes nothing.
void Reducer::output(std::string_view key, std::int64_t total) {
    if (total == 0) return;
    char tail[1 + kMaxIntLength + 1];
    tail[0] = '\t';
    std::size_t n = 1 + format_int(total, tail + 1);
    tail[n++] = '\n';
    out_.put(key.data(), key.size());
    out_.put(tail, n);
}

const char* Reducer::fail(Fault::Kind kind) {
    fault_ = {kind, line_};
    return nullptr;
}

}  // namespace reduce
