// reduce: total the counts of each run of equal keys on standard input.
//
// This file owns the command line, the descriptors and buffers, decides when output is
// written, and turns every fault into one line on standard error and an exit status. The
// rules for records and runs live in the Reducer.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "format.hpp"
#include "io.hpp"
#include "memory.hpp"
#include "parallel.hpp"
#include "reducer.hpp"
#include "sandbox.hpp"
#include "sink.hpp"

namespace {

using reduce::Fault;

// Large enough that the cost of each read and write call is small next to the bytes it moves,
// small enough to keep the program within a few megabytes. On page boundaries, and read in
// multiples of a page (see kPage). A file read with threads is read in blocks of the same
// size at the same offsets, so that its reads are these ones.
alignas(reduce::kPage) char input[512 << 10];
alignas(reduce::kPage) char output[512 << 10];
// While threads read a file, the output buffers they fill as the one before is written: the
// second only where the writing falls behind.
alignas(reduce::kPage) char spare_output[2][sizeof output];

// Writes "reduce: " and the parts to standard error, as one line.
void say(std::initializer_list<std::string_view> parts) {
    char message[512];
    std::size_t n = 0;
    for (std::string_view part : parts) {
        part = part.substr(0, sizeof message - 1 - n);
        std::memcpy(message + n, part.data(), part.size());
        n += part.size();
    }
    message[n++] = '\n';
    reduce::write_all(STDERR_FILENO, message, n);
}

// Writes "reduce: <what><detail>" to standard error and exits with status 1.
[[noreturn]] void die(std::string_view what, std::string_view detail) {
    say({"reduce: ", what, detail});
    _exit(1);
}

// The drain of the output buffer. A write that fails ends reduce on the spot, whichever
// thread makes it: whatever has reached standard output by then is a prefix of the right
// output.
void write_stdout(void*, const char* data, std::size_t size) {
    if (!reduce::write_all(STDOUT_FILENO, data, size)) die("write error: ", std::strerror(errno));
}

// Stops on a fault in line N of the input, once the runs closed before it are written.
[[noreturn]] void die_on_line(Fault fault, reduce::Sink& out) {
    out.flush();
    char prefix[32] = "line ";
    std::size_t n = 5 + reduce::format_int(static_cast<std::int64_t>(fault.line), prefix + 5);
    prefix[n++] = ':';
    prefix[n++] = ' ';
    die({prefix, n}, reduce::describe(fault.kind));
}

// Stops on a read error, once the runs closed by the complete lines before it are written.
[[noreturn]] void die_reading(int err, reduce::Sink& out) {
    out.flush();
    die("read error: ", std::strerror(err));
}

constexpr std::string_view kUsage = "usage: reduce [--strict] [--check-order] < ";

constexpr std::string_view kHelp =
    "usage: reduce [--strict] [--check-order] < records > totals\n"
    "Totals the counts of each run of equal keys: reads key<TAB>count lines from\n"
    "standard input and writes key<TAB>total for each run whose total is not 0.\n"
    "  --strict       stop at a line that is not a key, a tab and a whole number\n"
    "  --check-order  stop at a key that sorts before the key before it\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "Every rule is in reduce(1).\n";

// Writes text to standard output and exits 0, or 1 if it cannot be written.
[[noreturn]] void show(std::string_view text) {
    if (!reduce::write_all(STDOUT_FILENO, text.data(), text.size()))
        die("write error: ", std::strerror(errno));
    _exit(0);
}

// The command line's checks, or the end of reduce: help, the version, or a usage error. An
// operand is an error, not a file to read: reduce reads standard input only, and a script
// that named a file would otherwise read its own standard input and succeed.
reduce::Checks parse_options(int argc, char** argv) {
    reduce::Checks checks;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.empty() || arg[0] != '-' || arg == "-") break;
        if (arg == "--strict") {
            checks.strict = true;
        } else if (arg == "--check-order") {
            checks.order = true;
        } else if (arg == "--help" || arg == "-h") {
            show(kHelp);
        } else if (arg == "--version") {
            show("reduce " REDUCE_VERSION "\n");
        } else {
            say({"reduce: unknown option '", arg, "'; ", kUsage, "file"});
            _exit(2);
        }
    }
    if (i < argc) {
        say({"reduce: unexpected operand '", argv[i], "'; ", kUsage, argv[i]});
        _exit(2);
    }
    return checks;
}

// Whether standard output is the file whose status is in: standard input's.
bool output_is(const struct stat& in) {
    struct stat out;
    return fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino;
}

// A regular file that is standard input and standard output too, opened for appending
// (reduce < f >> f): every read would take what reduce appended before it, without end.
bool input_is_appended_output() {
    struct stat in;
    if (fstat(STDIN_FILENO, &in) != 0 || !S_ISREG(in.st_mode) || !output_is(in)) return false;
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

// A regular file with at least this much left to read is read by one thread per CPU, up to
// kMaxThreads, and no more than one for every kBlocksPerThread blocks of it: a thread costs
// its start and the first touch of its buffers, which a few blocks' work repays, and below
// kParallelBytes starting threads at all would cost more than they gain.
constexpr off_t kParallelBytes = 8 << 20;
constexpr std::size_t kMaxThreads = 32;
constexpr std::size_t kBlocksPerThread = 4;

// A descriptor opened with O_DIRECT reads only at offsets on a block's boundary: from anywhere
// else in the file it is read through the page cache instead, or it could not be read at all.
void make_input_readable() {
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_DIRECT) == 0) return;
    const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at > 0 && at % reduce::kPage != 0) fcntl(STDIN_FILENO, F_SETFL, flags & ~O_DIRECT);
}

// How many threads to read standard input with, if it is such a file, and where it stands;
// 0 to read it as it comes.
std::size_t threads_for_input(std::uint64_t& offset) {
    struct stat file;
    if (fstat(STDIN_FILENO, &file) != 0 || !S_ISREG(file.st_mode)) return 0;
    // A file that is also standard output (reduce <>f >&0) holds, at each read, what reduce
    // wrote to it before: only reading it in order reads that.
    if (output_is(file)) return 0;
    const off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    cpu_set_t cpus;
    if (at < 0 || file.st_size - at < kParallelBytes ||
        sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
        return 0;
    offset = static_cast<std::uint64_t>(at);
    const auto blocks = static_cast<std::size_t>(file.st_size - at) / sizeof input;
    return std::min(
        {static_cast<std::size_t>(CPU_COUNT(&cpus)), kMaxThreads, blocks / kBlocksPerThread});
}

// Whether this is the process's only thread, so that confining every thread at once confines
// only reduce's own. A library loaded before it (a preloaded allocator, say) may have started
// one of its own, which would die by a call the filter forbids; false where it cannot be told.
bool only_thread() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char status[4096];
    const ssize_t n = reduce::read_some(fd, status, sizeof status - 1);
    close(fd);
    if (n <= 0) return false;
    const std::string_view text(status, static_cast<std::size_t>(n));
    constexpr std::string_view kThreads = "\nThreads:\t";
    const std::size_t at = text.find(kThreads);
    return at != text.npos && text.substr(at + kThreads.size()).starts_with("1\n");
}

ssize_t read_input_at(void*, char* buffer, std::size_t size, std::uint64_t offset) {
    return reduce::read_at(STDIN_FILENO, buffer, size, offset);
}

// Before each write of what the threads' blocks come to, standard input's offset moves past
// the block whose lines filled the buffer, as reading in order would have moved it, and at
// the end to where the threads stopped: wherever reduce stops, by a fault, a signal or a full
// disk, it leaves the offset where reading alone would have. Moving it within the file does
// not fail; if it did, the output would end at the last write, the threads owning the buffer.
void move_input_to(void*, std::uint64_t offset) {
    if (lseek(STDIN_FILENO, static_cast<off_t>(offset), SEEK_SET) < 0)
        die("read error: ", std::strerror(errno));
}

// Writes what the threads make of standard input, as far as they read it, and leaves its offset
// where reading it in order would have: the rest, what is appended meanwhile, is read in
// order from there.
void read_in_parallel(reduce::Workers& workers, reduce::Reducer& reducer, reduce::Sink& out) {
    const reduce::Stop stop = workers.read();
    if (stop.read_error != 0) die_reading(stop.read_error, out);
    if (Fault f = reducer.fault()) die_on_line(f, out);
}

// Reads the next block of standard input. Before a read that would wait, the lines already
// finished are written, so none sits in the buffer while input is slow to come.
ssize_t read_input(reduce::Sink& out) {
    if (!out.empty() && !reduce::readable_now(STDIN_FILENO)) out.flush();
    return reduce::read_some(STDIN_FILENO, input, sizeof input);
}

}  // namespace

int main(int argc, char** argv) {
    const reduce::Checks checks = parse_options(argc, argv);
    if (input_is_appended_output()) die("input file is output file", "");
    reduce::Sink out(output, write_stdout, nullptr);
    // Its key buffers come from the allocator: under a limit on memory too tight for even
    // them, reduce cannot start.
    reduce::Reducer reducer(out, checks);
    if (!reducer.has_memory()) die("out of memory", "");
    make_input_readable();
    std::uint64_t offset = 0;
    const std::size_t threads = threads_for_input(offset);
    // The threads are made before the sandbox, which confines them with this one before
    // they read, or each confines itself if there is a thread not reduce's; they are never
    // stopped: each ends once there are no more blocks for it to read.
    const bool alone = threads != 0 && only_thread();
    static std::optional<reduce::Workers> workers;
    if (threads != 0) {
        workers.emplace(sizeof input, reduce::Source{read_input_at, move_input_to, nullptr}, offset,
                        checks, !alone);
        if (!workers->start(threads, reducer, out, {spare_output[0], sizeof spare_output}))
            workers.reset();
    }
    // Everything reduce will need is in place: from here on it can only filter.
    reduce::confine({.positioned_reads = workers.has_value(), .threads = workers.has_value()},
                    workers && alone ? reduce::Scope::EveryThread : reduce::Scope::ThisThread);
    if (workers) read_in_parallel(*workers, reducer, out);
    for (;;) {
        const ssize_t n = read_input(out);
        if (n == 0) break;
        if (n < 0) die_reading(errno, out);
        if (Fault f = reducer.feed({input, static_cast<std::size_t>(n)})) die_on_line(f, out);
    }
    if (Fault f = reducer.finish()) die_on_line(f, out);
    // The last write is where a full disk or a vanished reader shows up: its failure must
    // not pass for success, so it goes through the same checked drain as every other block.
    out.flush();
    // Ends here, as die() does, without freeing anything: the allocator, tuned or replaced
    // through the environment, may give memory back in ways (brk, say) that the sandbox
    // forbids, and would turn a run that did all its work into a death by SIGSYS.
    _exit(0);
}
