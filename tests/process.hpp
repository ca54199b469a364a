// Starting the built reduce with chosen descriptors, and collecting what it did.
#pragma once

#include <sys/types.h>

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

pid_t start(const Spawn& spawn);
int wait_for(pid_t pid);

// Runs reduce on input with stdout and stderr captured.
Outcome run(std::string_view input, std::vector<std::string> args = {});

}  // namespace reduce_test
