// Starting the built reduce with chosen descriptors, and collecting what it did.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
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
    std::vector<std::string> args;  // operands after the program name
    const char* wrapper = nullptr;  // a program to run reduce through, if any
};

struct Outcome {
    std::string out;
    std::string err;
    int status;  // the exit status, or 128 + the signal that ended it
};

// An in-memory file holding bytes, positioned at its start.
int memory_file(std::string_view bytes = {});

// Everything in fd from its start.
std::string contents(int fd);

// A file named name in the test's temporary folder, holding bytes; returns its path.
std::string temp_file(const std::string& name, std::string_view bytes);

// Everything in the file named name in the test's temporary folder.
std::string read_temp_file(const std::string& name);

pid_t start(const Spawn& spawn);

// Waits for pid to end and returns its status as in Outcome; usage, if given, receives its
// resource use.
int wait_for(pid_t pid, rusage* usage = nullptr);

// Runs reduce on input with stdout and stderr captured.
Outcome run(std::string_view input, std::vector<std::string> args = {});

// Runs reduce with the given stdin and stdout, capturing stderr (Outcome::out stays empty).
Outcome run_with(int in, int out, bool ignore_sigpipe = false);

// Reads from fd until it has want bytes, it ends, or timeout passes.
std::string read_for(int fd, std::size_t want, std::chrono::milliseconds timeout);

// Writes all of s to fd, waiting while a non-blocking fd is full.
void write_string(int fd, std::string_view s);

// n records, each of a key of its own, so that reduce's output equals its input.
std::string many_groups(int n);

}  // namespace reduce_test
