// reduce: total the counts of each run of equal keys on standard input.
//
// This file owns the descriptors and buffers, decides when output is written, and turns
// every fault into one line on standard error and exit status 1. The rules for records and
// groups live in the Reducer.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "format.hpp"
#include "io.hpp"
#include "reducer.hpp"
#include "sandbox.hpp"
#include "sink.hpp"

namespace {

using reduce::Fault;

// Large enough that the cost of each read and write call is small next to the bytes it
// moves (measured: half a megabyte each takes a tenth off a run over output-heavy files
// compared with 128 KiB), small enough to keep the program within a few megabytes.
char input[512 << 10];
char output[512 << 10];

// Writes "reduce: <what><detail>" to standard error and exits with status 1.
[[noreturn]] void die(std::string_view what, std::string_view detail) {
    char message[256];
    std::size_t n = 0;
    for (std::string_view part :
         {std::string_view("reduce: "), what, detail, std::string_view("\n")}) {
        part = part.substr(0, sizeof message - n);
        std::memcpy(message + n, part.data(), part.size());
        n += part.size();
    }
    reduce::write_all(STDERR_FILENO, message, n);
    _exit(1);
}

// The drain of the output buffer. A write that fails ends reduce on the spot: whatever has
// reached standard output by then is a prefix of the right output.
void write_stdout(void*, const char* data, std::size_t size) {
    if (!reduce::write_all(STDOUT_FILENO, data, size)) die("write error: ", std::strerror(errno));
}

// Stops on a fault in line N of the input, once the groups closed before it are written.
[[noreturn]] void die_on_line(Fault fault, reduce::Sink& out) {
    out.flush();
    char prefix[32] = "line ";
    std::size_t n = 5 + reduce::format_int(static_cast<std::int64_t>(fault.line), prefix + 5);
    prefix[n++] = ':';
    prefix[n++] = ' ';
    switch (fault.kind) {
        case Fault::Kind::CountRange:
            die({prefix, n}, "count out of range");
        case Fault::Kind::TotalRange:
            die({prefix, n}, "total out of range");
        case Fault::Kind::KeyLength:
            die({prefix, n}, "key longer than 1048576 bytes");
        case Fault::Kind::None:
            break;
    }
    die({prefix, n}, "internal error");
}

// Reads the next block of standard input. Before a read that would wait, the lines already
// finished are written, so none sits in the buffer while input is slow to come.
ssize_t read_input(reduce::Sink& out) {
    if (!out.empty() && !reduce::readable_now(STDIN_FILENO)) out.flush();
    return reduce::read_some(STDIN_FILENO, input, sizeof input);
}

}  // namespace

int main() {
    reduce::Sink out(output, write_stdout, nullptr);
    reduce::Reducer reducer(out);
    // Everything reduce will need is in place: from here on it can only filter.
    reduce::confine({});
    for (;;) {
        const ssize_t n = read_input(out);
        if (n == 0) break;
        if (n < 0) {
            const int err = errno;
            out.flush();
            die("read error: ", std::strerror(err));
        }
        if (Fault f = reducer.feed({input, static_cast<std::size_t>(n)})) die_on_line(f, out);
    }
    if (Fault f = reducer.finish()) die_on_line(f, out);
    // The last write is where a full disk or a vanished reader shows up: its failure must
    // not pass for success, so it goes through the same checked drain as every other block.
    out.flush();
    return 0;
}
