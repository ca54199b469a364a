// The built program, end to end: bytes in, bytes out, messages and exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "process.hpp"

namespace reduce_test {
namespace {

using namespace std::string_literals;

struct Case {
    const char* name;
    std::string in;
    std::string out;
    std::string err = "";
    int status = 0;
    std::vector<std::string> args = {};  // operands given to reduce
};

const std::string kKey60(60, 'k');
const std::string kLongest(1 << 20, 'k');

const Case kCases[] = {
    // Splitting a record and converting its count.
    {"plain", "ant\t3\n", "ant\t3\n"},
    {"tabs_before_and_between", "\t\tant\t\t3\n", "ant\t3\n"},
    {"space_in_key", "big ant\t3\n", "big ant\t3\n"},
    {"trailing_space_is_part_of_key", "ant \t3\nant\t1\n", "ant \t3\nant\t1\n"},
    {"further_fields_ignored", "ant\t3\tnote\t9\n", "ant\t3\n"},
    {"space_before_digits", "ant\t 3\nbee\t\v\f\r 4\n", "ant\t3\nbee\t4\n"},
    {"signs", "ant\t-3\nbee\t+3\n", "ant\t-3\nbee\t3\n"},
    {"crlf", "ant\t3\r\n", "ant\t3\n"},
    {"junk_after_digits", "a\t12ab\nb\t2.9\nc\tx\nd\t- 4\ne\t+\n", "a\t12\nb\t2\n"},
    {"last_line_without_feed", "ant\t3", "ant\t3\n"},
    {"line_longer_than_64_bytes", kKey60 + "\t12\n" + kKey60 + "\t30\n", kKey60 + "\t42\n"},
    {"nul_ends_the_record", "ant\t3\0\t9\n"s, "ant\t3\n"},
    {"nul_in_key", "ant\0x\t9\nant\t2\n"s, "ant\t2\n"},
    {"count_field_is_exactly_the_second", "ant\t \t3\nbee\t1\n", "bee\t1\n"},
    // Groups and totals.
    {"empty_input", "", ""},
    {"adjacent_keys_merge", "ant\t1\nant\t2\nbee\t5\n", "ant\t3\nbee\t5\n"},
    {"keys_merge_only_when_adjacent", "ant\t1\nbee\t2\nant\t3\n", "ant\t1\nbee\t2\nant\t3\n"},
    {"zero_total_writes_nothing", "ant\t4\nant\t-4\nbee\t1\nc\t0\nd\tx\n", "bee\t1\n"},
    {"negative_total", "ant\t-3\n", "ant\t-3\n"},
    {"case_sensitive", "Ant\t1\nant\t1\n", "Ant\t1\nant\t1\n"},
    {"last_line_joins_its_group", "ant\t1\nant\t2", "ant\t3\n"},
    {"zero_count_inside_group", "ant\t1\nant\t0\nant\t1\n", "ant\t2\n"},
    {"no_32_bit_wrap", "a\t2147483647\na\t2147483647\n", "a\t4294967294\n"},
    {"int64_limits", "a\t9223372036854775807\nb\t-9223372036854775808\n",
     "a\t9223372036854775807\nb\t-9223372036854775808\n"},
    {"leading_zeros_never_overflow", "a\t-0000000000000000000000000000007\n", "a\t-7\n"},
    // Records without a field are skipped; a key without a count counts 0.
    {"blank_line_skipped", "ant\t1\n\nant\t2\n", "ant\t3\n"},
    {"tabs_only_line_skipped", "ant\t1\n\t\t\nant\t2\n", "ant\t3\n"},
    {"nul_first_line_skipped", "ant\t1\n\0bee\t5\nant\t2\n"s, "ant\t3\n"},
    {"key_without_count", "ant\nant\t\nant\t5\n", "ant\t5\n"},
    {"key_without_count_closes_group", "bee\t1\nant\nbee\t1\n", "bee\t1\nbee\t1\n"},
    {"cr_is_content", "ant\r\nant\t1\n\r\nant\t1\n", "ant\t1\nant\t1\n"},
    {"arguments_ignored", "ant\t1\n", "ant\t1\n", "", 0, {"/nonexistent", "-x"}},
    // Faults: the groups closed before the faulty line are written, nothing after.
    {"count_above_range", "a\t1\nb\t2\nc\t9223372036854775808\nd\t1\n", "a\t1\n",
     "reduce: line 3: count out of range\n", 1},
    {"count_below_range", "a\t-9223372036854775809\n", "", "reduce: line 1: count out of range\n",
     1},
    {"faulty_line_closes_nothing", "a\t1\nb\t99999999999999999999\n", "",
     "reduce: line 2: count out of range\n", 1},
    {"skipped_lines_are_numbered",
     "\n\t\n\0x\n\ra\t1\na\t1e99999999999999999999\nz\t-99999999999999999999"s, "\ra\t1\n",
     "reduce: line 6: count out of range\n", 1},
    {"total_above_range", "a\t1\nb\t9223372036854775807\nb\t1\nb\t-5\n", "a\t1\n",
     "reduce: line 3: total out of range\n", 1},
    {"total_below_range", "b\t-9223372036854775808\nb\t-1\n", "",
     "reduce: line 2: total out of range\n", 1},
    {"longest_key", kLongest + "\t1\n" + kLongest + "\t2", kLongest + "\t3\n"},
    {"key_too_long", "a\t1\nb\t1\n" + kLongest + "k\t1\nc\t1\n", "a\t1\n",
     "reduce: line 3: key longer than 1048576 bytes\n", 1},
    {"long_ignored_parts_are_fine",
     std::string(300000, '\t') + "a" + std::string(300000, '\t') + std::string(300000, ' ') +
         std::string(300000, '0') + "5" + std::string(3000000, 'j') + "\na\t1\n",
     "a\t6\n"},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, OutputMessageAndStatus) {
    const Case& c = GetParam();
    const Outcome o = run(c.in, c.args);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Reduce, Table, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, FullDiskIsAWriteErrorOnlyWhenThereIsOutput) {
    for (const auto& [in, err, status] :
         {std::tuple{"a\t1\n", "reduce: write error: No space left on device\n", 1},
          std::tuple{"a\t0\nb\t1\nb\t-1\n", "", 0}, std::tuple{"", "", 0}}) {
        const int full = open("/dev/full", O_WRONLY);
        const Outcome o = run_with(memory_file(in), full);
        EXPECT_EQ(o.err, err) << in;
        EXPECT_EQ(o.status, status) << in;
        close(full);
    }
}

TEST(Faults, DirectoryAsStdinIsAReadError) {
    const int dir = open("/", O_RDONLY);
    const int out = memory_file();
    const Outcome o = run_with(dir, out);
    EXPECT_EQ(o.err, "reduce: read error: Is a directory\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(contents(out), "");
}

TEST(Faults, ClosedDescriptors) {
    const int out = memory_file();
    Outcome o = run_with(kClosed, out);
    EXPECT_EQ(o.err, "reduce: read error: Bad file descriptor\n");
    EXPECT_EQ(o.status, 1);

    o = run_with(memory_file("a\t1\n"), kClosed);
    EXPECT_EQ(o.err, "reduce: write error: Bad file descriptor\n");
    EXPECT_EQ(o.status, 1);

    o = run_with(memory_file("a\t0\n"), kClosed);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

TEST(Faults, ReaderThatGoesAway) {
    for (bool ignored : {false, true}) {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        close(pipe_fds[0]);
        const Outcome o = run_with(memory_file("a\t1\n"), pipe_fds[1], ignored);
        close(pipe_fds[1]);
        if (ignored) {
            EXPECT_EQ(o.err, "reduce: write error: Broken pipe\n");
            EXPECT_EQ(o.status, 1);
        } else {
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.status, 128 + SIGPIPE);
        }
    }
}

TEST(Streaming, NonBlockingStdinWithSlowWriter) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    const int out = memory_file();
    const int err = memory_file();
    const pid_t pid = start({p[0], out, err, false, {}});
    close(p[0]);
    const std::string in = many_groups(2000);
    for (std::size_t at = 0; at < in.size(); at += 1000) {
        write_string(p[1], std::string_view(in).substr(at, 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(p[1]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(contents(out), in);
    EXPECT_EQ(contents(err), "");
}

TEST(Streaming, NonBlockingStdoutWithSlowReader) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    const std::string in = many_groups(200000);  // several MB: far more than a pipe holds
    const int err = memory_file();
    const pid_t pid = start({memory_file(in), p[1], err, false, {}});
    close(p[1]);
    std::string got;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::string piece = read_for(p[0], 1 << 16, std::chrono::seconds(10));
        if (piece.empty()) break;
        got += piece;
    }
    close(p[0]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(got, in);
    EXPECT_EQ(contents(err), "");
}

TEST(Streaming, GroupLineArrivesWhileInputIsOpen) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const int err = memory_file();
    const pid_t pid = start({in[0], out[1], err, false, {}});
    close(in[0]);
    close(out[1]);
    using std::chrono::milliseconds;

    write_string(in[1], "a\t1\nb\t2\n");
    EXPECT_EQ(read_for(out[0], 4, milliseconds(5000)), "a\t1\n");
    // The next record is not whole yet, so b's group is still open.
    write_string(in[1], "b\t3\nc\t1");
    EXPECT_EQ(read_for(out[0], 1, milliseconds(100)), "");
    write_string(in[1], "\n");
    EXPECT_EQ(read_for(out[0], 4, milliseconds(5000)), "b\t5\n");
    close(in[1]);
    EXPECT_EQ(read_for(out[0], 100, milliseconds(5000)), "c\t1\n");
    close(out[0]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(contents(err), "");
}

// A terminal whose other side hangs up gives a real read error in the middle of the input.
TEST(Faults, ReadErrorKeepsTheGroupsClosedBeforeIt) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(terminal, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const int err = memory_file();
    const pid_t pid = start({terminal, out[1], err, false, {}});
    close(terminal);
    close(out[1]);

    write_string(master, "a\t1\nb\t2\nb\t3\nc\t");
    // a's line arrives once reduce has read all of that and waits for more.
    EXPECT_EQ(read_for(out[0], 4, std::chrono::milliseconds(5000)), "a\t1\n");
    close(master);
    EXPECT_EQ(read_for(out[0], 100, std::chrono::milliseconds(5000)), "");
    close(out[0]);
    EXPECT_EQ(wait_for(pid), 1);
    EXPECT_EQ(contents(err), "reduce: read error: Input/output error\n");
}

TEST(Streaming, FileInputWritesOnlyLargeBlocks) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::string in = many_groups(100000);
    const std::string dir = testing::TempDir();
    const std::string input = temp_file("reduce_in", in);
    // (A sanitized build's leak check cannot run under strace, so it is turned off.)
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -o " + dir +
                                "reduce_trace -e trace=write " REDUCE_BINARY " <" + input + " >" +
                                dir + "reduce_out";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<std::size_t> sizes;
    const std::string log = read_temp_file("reduce_trace");
    for (std::size_t at = log.find("write(1,"); at != std::string::npos;
         at = log.find("write(1,", at + 1)) {
        sizes.push_back(std::stoul(log.substr(log.find(") = ", at) + 4)));
    }
    ASSERT_FALSE(sizes.empty());
    // Every write but the last is of a buffer too full for the next line: a large block.
    std::size_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        total += sizes[i];
        if (i + 1 < sizes.size()) {
            EXPECT_GE(sizes[i], 64u << 10) << "write " << i;
        }
    }
    EXPECT_EQ(total, in.size());
}

}  // namespace
}  // namespace reduce_test
