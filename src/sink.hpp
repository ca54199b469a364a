// The output buffer: finished lines collect here, and full blocks go to a drain.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

namespace reduce {

class Sink {
  public:
    // Receives each block of output bytes; called only when the buffer fills, on flush(),
    // or for a single piece larger than the whole buffer, which is the caller's and is to be
    // done with when it returns. Given the buffer, a drain may move the sink onto another of
    // the same size (reset) before it returns, and write the one it was given meanwhile.
    using Drain = void (*)(void* context, const char* data, std::size_t size);

    // Where full blocks go: a drain and its context.
    struct Outlet {
        Drain drain;
        void* context;
    };

    Sink(std::span<char> buffer, Drain drain, void* context)
        : buffer_(buffer), drain_(drain), context_(context) {}

    void put(const char* p, std::size_t n) {
        if (n <= buffer_.size() - used_) {
            std::memcpy(buffer_.data() + used_, p, n);
            used_ += n;
        } else {
            spill(p, n);
        }
    }

    // Whether the buffer has room for n bytes as it stands; if so they may be written at end(),
    // and count once commit() is told how many.
    bool has_room(std::size_t n) const { return n <= buffer_.size() - used_; }
    char* end() const { return buffer_.data() + used_; }
    void commit(std::size_t n) { used_ += n; }

    // Hands every buffered byte to the drain.
    void flush() {
        if (used_ == 0) return;
        const std::size_t n = used_;
        used_ = 0;  // before the drain, which may reset the sink
        drain_(context_, buffer_.data(), n);
    }

    bool empty() const { return used_ == 0; }

    // The bytes buffered and not yet drained.
    std::span<const char> contents() const { return {buffer_.data(), used_}; }

    // Starts over, empty, on another buffer.
    void reset(std::span<char> buffer) {
        buffer_ = buffer;
        used_ = 0;
    }

    std::span<char> buffer() const { return buffer_; }

    // Sends full blocks to another outlet from now on; returns the one it replaces.
    Outlet divert(Outlet to) {
        const Outlet from{drain_, context_};
        drain_ = to.drain;
        context_ = to.context;
        return from;
    }

  private:
    // The slow side of put: fill the buffer, drain it whole, and keep the rest. Blocks thus
    // leave at full size; a piece larger than the buffer goes on to the drain directly.
    void spill(const char* p, std::size_t n) {
        const std::size_t room = buffer_.size() - used_;
        std::memcpy(buffer_.data() + used_, p, room);
        used_ += room;
        flush();
        p += room;
        n -= room;
        if (n < buffer_.size()) {
            std::memcpy(buffer_.data(), p, n);
            used_ = n;
        } else {
            drain_(context_, p, n);
        }
    }

    std::span<char> buffer_;
    std::size_t used_ = 0;
    Drain drain_;
    void* context_;
};

}  // namespace reduce
