// Starting the built reduce with chosen descriptors, and collecting what it did.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reduce_test {

inline constexpr int kClosed = -1;

struct Spawn {
    int in = kClosed;   // descriptor to give as stdin, or kClosed
    int out = kClosed;  // as stdout
    int err = kClosed;  // as stderr
    bool ignore_sigpipe = false;
    std::vector<std::string> args = {};     // operands after the program name
    std::vector<std::string> wrapper = {};  // a program and its arguments to run reduce through
    std::vector<std::string> env = {};      // NAME=VALUE settings added to the environment
    std::string program = REDUCE_BINARY;    // the reduce to run
};

struct Outcome {
    std::string out;
    std::string err;
    int status;  // the exit status, or 128 + the signal that ended it
};

// A case of a table of runs: its input, and what reduce is to write, say and exit with on it.
struct Case {
    const char* name;
    std::string in;
    std::string out;
    std::string err = "";
    int status = 0;
};

// Shows a case by its name.
void PrintTo(const Case& c, std::ostream* os);

// An in-memory file holding bytes, positioned at its start.
int memory_file(std::string_view bytes = {});

// Everything in fd from its start.
std::string contents(int fd);

// The path of a scratch file called name in the temporary folder, of this test process alone:
// suites run at once on one machine (two builds, say) must not share their files.
std::string temp_path(const std::string& name);

// A file named name in the test's temporary folder, holding bytes; returns its path.
std::string temp_file(const std::string& name, std::string_view bytes);

// Everything in the file named name in the test's temporary folder.
std::string read_temp_file(const std::string& name);

pid_t start(const Spawn& spawn);

// Waits for pid to end and returns its status as in Outcome; usage, if given, receives its
// resource use.
int wait_for(pid_t pid, rusage* usage = nullptr);

// Runs reduce on input, a file, with stdout and stderr captured.
Outcome run(std::string_view input, std::vector<std::string> args = {},
            std::vector<std::string> wrapper = {});

// Runs reduce with standard input in, from its start, and stdout and stderr captured.
Outcome run_on(int in, std::vector<std::string> args = {}, std::vector<std::string> wrapper = {});

// Runs reduce as spawn says, with its stdout and stderr captured; standard input stays
// where it stands.
Outcome run_capturing(Spawn spawn);

// Runs reduce on input written into a pipe as it reads, with stdout and stderr captured.
Outcome run_through_pipe(std::string_view input, std::vector<std::string> args = {});

// Runs reduce with the given stdin and stdout, capturing stderr (Outcome::out stays empty).
Outcome run_with(int in, int out, bool ignore_sigpipe = false,
                 std::vector<std::string> wrapper = {});

// Reads from fd, waiting as long as it takes, until it has want bytes or it ends.
std::string read_up_to(int fd, std::size_t want);

// Bytes waiting to be read in the pipe fd (either end).
int unread_bytes(int fd);

// Waits until the process pid, in one of its threads, sleeps in the system call numbered
// call (SYS_...).
void wait_until_asleep_in(pid_t pid, long call);

// Waits until reduce, running as pid, has read everything written so far into the pipe
// whose writing end is in_pipe and is blocked reading standard input for more. By then
// every line it writes before it waits has reached its standard output.
void wait_until_waiting_for_input(pid_t pid, int in_pipe);

// Writes all of s to fd, waiting while a non-blocking fd is full.
void write_string(int fd, std::string_view s);

// n records, each of a key of its own, so that reduce's output equals its input.
std::string many_groups(int n);

// 620,000 such records, 9 MB: a file large enough for reduce to read with threads.
const std::string& threads_input();

// The CPUs this process may run on, and wrappers that run reduce on the first of them, the
// first 2 and the first 4 (through taskset, as many as there are), and last on all of them
// (no wrapper).
int cpu_count();
std::vector<std::vector<std::string>> cpu_wrappers();

// Expects o to be what expected is: the same status, message and output, an output compared
// whole and, where it differs, shown by its size (outputs run to megabytes).
void expect_same(const Outcome& o, const Outcome& expected);

// Starts reduce with standard input in, a file, through wrapper (none if empty), and returns
// what it did once it has ended.
using FileRun = std::function<Outcome(int in, const std::vector<std::string>& wrapper)>;

// Runs reduce with its standard output and error captured, and env added to its environment.
FileRun capturing(std::vector<std::string> env = {});

// What a run of reduce on a file did, and where it left the file's offset.
struct FileOutcome {
    Outcome outcome;
    off_t offset;
};

// Reading a file with threads gives what reading it in order gives. Runs reduce as run says
// on a file, which open_input opens for each run where reduce is to start reading it, through
// each of cpu_wrappers() in turn: first on one CPU, where it reads in order, last on all.
// Expects every run to do what expected does (what a pipe gives, say), or, where there is no
// expected, what the run on one CPU does, and to leave the file's offset where that run
// leaves it. Returns what the run on one CPU did.
FileOutcome expect_every_cpu_count_gives(const std::optional<Outcome>& expected,
                                         const std::function<int()>& open_input,
                                         const FileRun& run = capturing());

// The same on a file in memory holding input, from its start.
FileOutcome expect_every_cpu_count_gives(const std::optional<Outcome>& expected,
                                         const std::string& input,
                                         const FileRun& run = capturing());

// How many threads reduce reads a regular file with that has bytes left to read, on cpus
// CPUs, where the system makes every thread it asks for: one for each CPU, up to 32 and up
// to one for every 2 MiB; none on one CPU or below 8 MiB, where it reads the file in order.
std::size_t threads_to_read(std::uint64_t bytes, int cpus = cpu_count());

// The threads of the process pid, its first among them, by their folders in /proc/PID/task
// (none where there is no such process).
std::vector<std::filesystem::path> threads_of(pid_t pid);

// Whether the process or thread whose folder in /proc is dir runs under a seccomp filter.
bool under_a_filter(const std::filesystem::path& dir);

// What reduce did, run as spawn says with its standard output a pipe and its standard error
// captured, and how many threads it read with besides its first: counted while it waits to
// write to the full pipe, by when it has made every thread it reads with, and none of them
// has ended (they end with it). Needs more output than a pipe holds, and the kernel to see
// reduce's own calls (why_calls_unseen()).
struct Counted {
    Outcome outcome;
    std::size_t threads;
};
Counted run_counting_threads(Spawn spawn);

// Whether strace can be run here.
bool have_strace();

// One system call as strace reported it: its name, its first argument (for poll, the first
// descriptor polled) and its result.
struct Call {
    std::string name;
    long first = 0;
    long result = 0;
};

// The calls in the trace that strace wrote to the file at path (-o, one process, and its
// threads with -f), in the order they began.
std::vector<Call> read_trace(const std::string& path);

}  // namespace reduce_test
