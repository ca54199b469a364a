// Faults injected into reduce's own system calls with strace, one call at a time: each read,
// write and poll (or ppoll) of a run fails in turn, with every error it can meet there, and what
// reduce then writes, says and exits with must be exactly what its rules say. An injected error
// replaces the call, which thus moves no byte, so the expected output is exact.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform.hpp"
#include "process.hpp"

namespace reduce_test {
namespace {

// About a megabyte of records with a key each, so that the output is the input line for
// line: short keys, two long ones that straddle the first reads, and a last line without
// its line feed.
std::string records() {
    std::string s;
    for (int i = 0; s.size() < 960000; ++i) {
        const bool long_key = s.size() > 480000 && s.size() < 480020;
        s += (long_key ? std::string(100000, 'k') : "key") + std::to_string(i) + '\t' +
             std::to_string(i % 9 + 1) + '\n';
        if (s.size() > 800000 && s.size() < 800020) s += std::string(60000, 'q') + "\t-4\n";
    }
    return s + "last\t5";
}

// Standard input holding bytes: a file, or a pipe that holds all of them and is closed.
int input(const std::string& bytes, bool pipe_input) {
    if (!pipe_input) return memory_file(bytes);
    int p[2];
    if (pipe(p) != 0) return -1;
    if (fcntl(p[1], F_SETPIPE_SZ, 1 << 20) < static_cast<int>(bytes.size())) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    write_string(p[1], bytes);
    close(p[1]);
    return p[0];
}

enum class Expect {
    Unchanged,    // the call is retried: the whole output, status 0
    ReadError,    // the groups closed by the complete lines read before, then the message
    WriteError,   // the bytes written before, then the message
    KilledByPipe  // the bytes written before, no message, death by SIGPIPE
};

struct Injection {
    const char* call;
    const char* error;  // strace's error=... and what goes with it
    bool ignore_sigpipe;
    Expect expect;
    const char* message;
};

// The call poll is, by strace's name: ppoll where the kernel has no poll.
#ifdef SYS_poll
constexpr const char* kPoll = "poll";
#else
constexpr const char* kPoll = "ppoll";
#endif

const Injection kInjections[] = {
    {"read", "EIO", false, Expect::ReadError, "reduce: read error: Input/output error\n"},
    {"read", "EINTR", false, Expect::Unchanged, ""},
    {"read", "EAGAIN", false, Expect::Unchanged, ""},
    {"write", "EIO", false, Expect::WriteError, "reduce: write error: Input/output error\n"},
    {"write", "ENOSPC", false, Expect::WriteError,
     "reduce: write error: No space left on device\n"},
    {"write", "EINTR", false, Expect::Unchanged, ""},
    {"write", "EAGAIN", false, Expect::Unchanged, ""},
    {"write", "EPIPE:signal=SIGPIPE", false, Expect::KilledByPipe, ""},
    {"write", "EPIPE:signal=SIGPIPE", true, Expect::WriteError,
     "reduce: write error: Broken pipe\n"},
    {kPoll, "EINTR", false, Expect::Unchanged, ""},
    {kPoll, "EAGAIN", false, Expect::Unchanged, ""},
};

// The lines of text up to its last line feed, less the last of them: the groups that the
// complete lines of text close, when every line is a group of its own.
std::string closed_groups(const std::string& text) {
    const std::size_t last_feed = text.rfind('\n');
    if (last_feed == std::string::npos || last_feed == 0) return "";
    const std::size_t before = text.rfind('\n', last_feed - 1);
    return before == std::string::npos ? "" : text.substr(0, before + 1);
}

// Runs reduce on in with the nth call of the injection's kind made to fail, and checks the
// outcome, given what the run without a fault had read and written before that call.
void expect_rules_kept(const std::string& in, bool pipe_input, const Injection& injection,
                       std::size_t nth, std::size_t read_before, std::size_t written_before) {
    SCOPED_TRACE(std::string(injection.call) + " " + injection.error + " at call " +
                 std::to_string(nth) + (injection.ignore_sigpipe ? ", SIGPIPE ignored" : ""));
    const std::string call = injection.call;
    const int fault_in = input(in, pipe_input);
    const int fault_out = memory_file();
    const Outcome o =
        run_with(fault_in, fault_out, injection.ignore_sigpipe,
                 {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                  "inject=" + call + ":error=" + injection.error + ":when=" + std::to_string(nth)});
    const std::string out = contents(fault_out);
    close(fault_in);
    close(fault_out);
    const std::string all_out = in + '\n';
    EXPECT_EQ(o.err, injection.message);
    switch (injection.expect) {
        case Expect::Unchanged:
            EXPECT_EQ(o.status, 0);
            EXPECT_TRUE(out == all_out) << out.size() << " bytes out";
            break;
        case Expect::ReadError:
            EXPECT_EQ(o.status, 1);
            EXPECT_TRUE(out == closed_groups(in.substr(0, read_before)))
                << out.size() << " bytes out after " << read_before << " read";
            break;
        case Expect::WriteError:
        case Expect::KilledByPipe:
            EXPECT_EQ(o.status, injection.expect == Expect::WriteError ? 1 : 128 + SIGPIPE);
            EXPECT_TRUE(out == all_out.substr(0, written_before))
                << out.size() << " bytes out, " << written_before << " expected";
            break;
    }
}

TEST(Faults, InjectedAtEveryCall) {
    SKIP_UNLESS_ABLE(why_no_strace());
    const std::string in = records();
    const std::string trace = temp_path("inject_trace");
    for (const bool pipe_input : {false, true}) {
        SCOPED_TRACE(pipe_input ? "from a pipe" : "from a file");
        const int clean_in = input(in, pipe_input);
        ASSERT_GE(clean_in, 0) << "cannot make a pipe that holds a megabyte";
        const int clean_out = memory_file();
        const Outcome clean = run_with(
            clean_in, clean_out, false,
            {"strace", "-qq", "-o", trace, "-e", std::string("trace=read,write,") + kPoll});
        ASSERT_EQ(clean.status, 0);
        ASSERT_TRUE(contents(clean_out) == in + '\n');
        close(clean_in);
        close(clean_out);
        const std::vector<Call> calls = read_trace(trace);
        const auto made = [&](const char* name, long first) {
            return std::count_if(calls.begin(), calls.end(), [&](const Call& c) {
                return c.name == name && (first < 0 || c.first == first);
            });
        };
        // Enough of each for faults before, between and after blocks of input and output.
        ASSERT_GE(made("read", 0), 3);
        ASSERT_GE(made("write", 1), 2);
        ASSERT_GE(made(kPoll, -1), 2);
        for (const Injection& injection : kInjections) {
            // strace counts the invocations of each call, the loader's reads among them.
            std::size_t nth = 0, read_before = 0, written_before = 0;
            for (const Call& call : calls) {
                const bool of_stdin = call.name == "read" && call.first == 0;
                const bool of_stdout = call.name == "write" && call.first == 1;
                if (call.name == injection.call) {
                    ++nth;
                    if (of_stdin || of_stdout || call.name == kPoll)
                        expect_rules_kept(in, pipe_input, injection, nth, read_before,
                                          written_before);
                }
                if (of_stdin) read_before += static_cast<std::size_t>(call.result);
                if (of_stdout) written_before += static_cast<std::size_t>(call.result);
            }
        }
    }
}

}  // namespace
}  // namespace reduce_test
