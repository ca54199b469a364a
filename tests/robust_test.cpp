// The built program under hostile conditions: trickling and enormous input, memcheck,
// a disk that fills mid-run, and faults deep in large input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform.hpp"
#include "process.hpp"

namespace reduce_test {
namespace {

TEST(Robust, InputTricklingOneBytePerRead) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int out = memory_file();
    const int err = memory_file();
    const pid_t pid = start({.in = p[0], .out = out, .err = err});
    close(p[0]);
    const std::string in =
        "\t\tant\t1\r\nant\t-22x\tnote\n\nbee\t9223372036854775807\nbee\t-7\ncat";
    for (char c : in) {
        write_string(p[1], std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // each byte read alone
    }
    close(p[1]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(contents(out), "ant\t-21\nbee\t9223372036854775800\n");
    EXPECT_EQ(contents(err), "");
}

// Peak RSS in KiB of reduce reading megabytes of records from a pipe, written on the fly.
long peak_rss_for(std::size_t megabytes) {
    std::string block;
    for (int i = 0; block.size() < (1 << 20); ++i) {
        block += "word" + std::to_string(i % 5000 / 25) + "\t" + std::to_string(i % 7) + "\n";
    }
    int p[2];
    if (pipe(p) != 0) return -1;
    const int null = open("/dev/null", O_WRONLY);
    const int err = memory_file();
    const pid_t pid = start({.in = p[0], .out = null, .err = err, .wrapper = {PEAK_RSS}});
    close(p[0]);
    close(null);
    for (std::size_t written = 0; written < (megabytes << 20); written += block.size()) {
        write_string(p[1], block);
    }
    close(p[1]);
    const int status = wait_for(pid);
    const std::string peak = contents(err);
    close(err);
    return status == 0 ? std::stol(peak) : -1;
}

// How many pages of its input and output buffers (512 KiB each) a run touches depends on how
// its reads fall: how much the pipe holds when it reads, and how full the output buffer gets
// before a read would wait. That varies with the machine's load, not with the input's size,
// and a longer run has more chances to fill them. So the large run may have touched both
// buffers whole where the small one touched a page of each; anything beyond that, and a
// small allowance, would be memory that grows with the input (a byte a line is 200 MB here).
constexpr long kBuffersKiB = 2 * 512;
constexpr long kAllowanceKiB = 128;

TEST(Robust, TwoGigabytesInTheMemoryOfTwenty) {
    if (kSanitized) GTEST_SKIP() << "memory is measured on the plain build";
    SKIP_UNLESS_ABLE(why_own_memory_unseen());
    const long small = peak_rss_for(20);
    const long large = peak_rss_for(2048);
    ASSERT_GT(small, 0);
    ASSERT_GT(large, 0);
    EXPECT_LE(large, small + kBuffersKiB + kAllowanceKiB)
        << "20 MB: " << small << " KiB, 2 GB: " << large << " KiB";
}

TEST(Robust, MemcheckFindsNoError) {
    if (kSanitized) GTEST_SKIP() << "memcheck runs on the plain build";
    SKIP_UNLESS_ABLE(why_no_valgrind(REDUCE_BINARY));
    // Long keys across reads, CRLF, NUL, odd lines and a fault at the end.
    std::string in = many_groups(20000);
    for (int i = 0; i < 40; ++i)
        in += std::string(70000 + i, 'k') + "\t" + std::to_string(i) + "\r\n";
    in += std::string("\t\tx\0y\t1\n\n \t3\nz\t 5x\tq\nz\t99999999999999999999\n", 50);
    const std::string input = temp_file("memcheck_in", in);
    const std::string command = "valgrind -q --error-exitcode=99 --leak-check=full " REDUCE_BINARY
                                " <" +
                                input + " >/dev/null 2>" + temp_path("memcheck_err");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // the fault at the end, and no memcheck error (99)
}

TEST(Robust, DiskThatFillsMidRun) {
    if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and unshare -m)";
    }
    const std::string in = many_groups(200000);  // about 3 MB of output
    const std::string input = temp_file("fill_in", in);
    // In a mount namespace of its own: a 1 MiB tmpfs as stdout's home, and its file copied out.
    const std::string script =
        "d=$(mktemp -d) && mount -t tmpfs -o size=1m reduce-test \"$d\" && "
        "{ " REDUCE_BINARY " <" +
        input + " >\"$d/out\" 2>" + temp_path("fill_err") + "; echo $? >" +
        temp_path("fill_status") + "; cp \"$d/out\" " + temp_path("fill_out") + "; }";
    ASSERT_EQ(std::system(("unshare -m sh -c '" + script + "'").c_str()), 0);
    EXPECT_EQ(read_temp_file("fill_status"), "1\n");
    EXPECT_EQ(read_temp_file("fill_err"), "reduce: write error: No space left on device\n");
    const std::string out = read_temp_file("fill_out");
    EXPECT_GT(out.size(), 512u << 10);
    EXPECT_LT(out.size(), in.size());
    EXPECT_EQ(out, in.substr(0, out.size())) << "not a prefix of the right output";
}

// A fault after many groups, so that output has left in many blocks: every group closed
// before the faulty line is written, byte for byte, and nothing else.
TEST(Robust, FaultDeepInLargeInputKeepsExactlyTheClosedGroups) {
    const std::string groups = many_groups(300000);
    const std::string last = "key299999\t300000\n";
    const std::string closed = groups.substr(0, groups.size() - last.size());
    const std::string line = "300001";
    const struct {
        std::string faulty_line;
        std::string message;
    } kFaults[] = {
        {"k\t99999999999999999999\n", "count out of range"},
        {"key299999\t9223372036854775807\n", "total out of range"},
        {std::string((1 << 20) + 1, 'k') + "\t1\n", "key longer than 1048576 bytes"},
    };
    for (const auto& f : kFaults) {
        SCOPED_TRACE(f.message);
        const Outcome o = run(groups + f.faulty_line + "after\t1\n");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "reduce: line " + line + ": " + f.message + "\n");
        EXPECT_EQ(o.out.size(), closed.size());
        EXPECT_TRUE(o.out == closed);
    }
}

}  // namespace
}  // namespace reduce_test
