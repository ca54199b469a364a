// The built program, end to end: bytes in, bytes out, messages and exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>

#include "platform.hpp"
#include "process.hpp"

namespace reduce_test {
namespace {

using namespace std::string_literals;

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

class Table : public testing::TestWithParam<Case> {};

TEST_P(Table, OutputMessageAndStatus) {
    const Case& c = GetParam();
    const Outcome o = run(c.in);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Reduce, Table, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A regular file large enough is read with one thread per CPU, a pipe as it comes: both
// give the same bytes, message and status, on every case above, after enough records to
// start the threads (records of keys of their own, so that each case does what it does
// alone, on lines further on).
TEST(ParallelFiles, GiveWhatPipesGive) {
    SKIP_UNLESS_ABLE(why_no_taskset());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string in = threads_input() + c.in;
        expect_every_cpu_count_gives(run_through_pipe(in), in);
    }
}

// Runs over many blocks of a file read with threads: their totals carry from block to block.
// However a run's total comes to a limit or leaves int64, reading with threads writes and
// says what reading through a pipe does, and leaves the offset where reading in order does.
TEST(ParallelFiles, LongRunsAcrossBlocks) {
    SKIP_UNLESS_ABLE(why_no_taskset());
    const auto run = [](const std::string& first, int lines, const std::string& line,
                        const std::string& last) {
        std::string s = first;
        for (int i = 0; i < lines; ++i) s += line;
        return s + last;
    };
    const std::string quarter = "k\t4611686018427387904\n", less = "k\t-4611686018427387904\n";
    const struct {
        const char* name;
        std::string in;
    } kInputs[] = {
        // Out of range only with what earlier blocks carried in.
        {"total_leaves_range_by_what_blocks_carry",
         run("k\t9223372036854000000\n", 2000000, "k\t1\n", "z\t1\n")},
        // At the lowest total through many blocks, then out of range, or back within it.
        {"total_stays_at_the_limit_then_leaves",
         run("k\t-9223372036854775808\n", 2000000, "k\t0\n", "k\t-1\nz\t1\n")},
        {"total_stays_at_the_limit_then_comes_back",
         run("k\t-9223372036854775808\n", 2000000, "k\t-0\n", "k\t5\nz\t1\n")},
        // A block's own sums, from 0, swing out of range and back; the run's total never does.
        {"block_sums_swing_out_of_range_and_back",
         run("k\t-9223372036854775808\n", 70000, quarter + quarter + quarter + less + less + less,
             "z\t1\n")},
        {"count_out_of_range_deep_in_a_run",
         run("", 1500000, "k\t1\n", run("k\t99999999999999999999\n", 1000000, "k\t1\n", ""))},
    };
    for (const auto& [name, in] : kInputs) {
        SCOPED_TRACE(name);
        expect_every_cpu_count_gives(run_through_pipe(in), in);
    }
}

// reduce starts at the file's offset, as (read -r first; reduce) leaves it, and leaves it at
// the end, where cat finds nothing more. The first line, a group of its own, shows whether
// reduce read it.
TEST(ParallelFiles, StartAndEndWhereTheOffsetIs) {
    const std::string rest = threads_input() + "last\t5\n";
    const std::string in = "first\t1\n" + rest;
    const std::string file = temp_file("offset_in", in);
    const struct {
        const char* script;
        const std::string& read;  // all that reduce reads, cat finding nothing after it
    } kScripts[] = {
        {"(read -r first; \"$0\")", rest},
        {"{ \"$0\"; cat; }", in},
    };
    for (const auto& [script, read] : kScripts) {
        SCOPED_TRACE(script);
        const int stdin_fd = open(file.c_str(), O_RDONLY);
        const Outcome o = run_on(stdin_fd, {}, {"sh", "-c", script});
        close(stdin_fd);
        EXPECT_EQ(o.status, 0);
        expect_same(o, run_through_pipe(read));
    }
}

// Standard input that cannot be read, and standard output that cannot be written: a message
// and status 1, or, where the reader has gone and SIGPIPE is not ignored, death by it, as a
// filter's. Standard output fails only where there is something to write to it.
enum class Stdin { File, Directory, Closed };
enum class Stdout { File, FullDisk, Closed, PipeWithoutReader };

struct DescriptorCase {
    const char* name;
    std::string_view in;  // what a file as standard input holds
    Stdin stdin_kind;
    Stdout stdout_kind;
    bool ignore_sigpipe;
    std::string_view err;
    int status;
    std::string_view out = "";  // what a file as standard output holds after
};

const DescriptorCase kDescriptorCases[] = {
    {"full_disk", "a\t1\n", Stdin::File, Stdout::FullDisk, false,
     "reduce: write error: No space left on device\n", 1},
    {"full_disk_and_zero_totals", "a\t0\nb\t1\nb\t-1\n", Stdin::File, Stdout::FullDisk, false, "",
     0},
    {"full_disk_and_no_input", "", Stdin::File, Stdout::FullDisk, false, "", 0},
    {"directory_as_stdin", "", Stdin::Directory, Stdout::File, false,
     "reduce: read error: Is a directory\n", 1},
    {"stdin_closed", "", Stdin::Closed, Stdout::File, false,
     "reduce: read error: Bad file descriptor\n", 1},
    {"stdout_closed", "a\t1\n", Stdin::File, Stdout::Closed, false,
     "reduce: write error: Bad file descriptor\n", 1},
    {"stdout_closed_and_zero_totals", "a\t0\n", Stdin::File, Stdout::Closed, false, "", 0},
    {"reader_gone", "a\t1\n", Stdin::File, Stdout::PipeWithoutReader, false, "", 128 + SIGPIPE},
    {"reader_gone_and_sigpipe_ignored", "a\t1\n", Stdin::File, Stdout::PipeWithoutReader, true,
     "reduce: write error: Broken pipe\n", 1},
};

void PrintTo(const DescriptorCase& d, std::ostream* os) {
    *os << d.name;
}

class Descriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptors, MessageStatusAndOutput) {
    const DescriptorCase& d = GetParam();
    const int in = d.stdin_kind == Stdin::File        ? memory_file(d.in)
                   : d.stdin_kind == Stdin::Directory ? open("/", O_RDONLY)
                                                      : kClosed;
    int pipe_fds[2] = {kClosed, kClosed};
    if (d.stdout_kind == Stdout::PipeWithoutReader) {
        ASSERT_EQ(pipe(pipe_fds), 0);
        close(pipe_fds[0]);
    }
    const int out = d.stdout_kind == Stdout::File       ? memory_file()
                    : d.stdout_kind == Stdout::FullDisk ? open("/dev/full", O_WRONLY)
                                                        : pipe_fds[1];
    const Outcome o = run_with(in, out, d.ignore_sigpipe);
    EXPECT_EQ(o.err, d.err);
    EXPECT_EQ(o.status, d.status);
    EXPECT_EQ(d.stdout_kind == Stdout::File ? contents(out) : "", d.out);
    if (in != kClosed) close(in);
    if (out != kClosed) close(out);
}

INSTANTIATE_TEST_SUITE_P(Faults, Descriptors, testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Streaming, NonBlockingStdinWithSlowWriter) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    const int out = memory_file();
    const int err = memory_file();
    const pid_t pid = start({.in = p[0], .out = out, .err = err});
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
    const pid_t pid = start({.in = memory_file(in), .out = p[1], .err = err});
    close(p[1]);
    std::string got;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::string piece = read_up_to(p[0], 1 << 16);
        if (piece.empty()) break;
        got += piece;
    }
    close(p[0]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(got, in);
    EXPECT_EQ(contents(err), "");
}

// Each time reduce has taken all the input there is and waits for more, exactly the groups
// closed so far have reached its output: a group's line as soon as the next group's first
// record is whole, and not before.
TEST(Streaming, GroupLineArrivesWhileInputIsOpen) {
    SKIP_UNLESS_ABLE(why_calls_unseen());
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const int err = memory_file();
    const pid_t pid = start({.in = in[0], .out = out[1], .err = err});
    close(in[0]);
    close(out[1]);
    const struct {
        const char* more;       // written to reduce's input
        const char* now_there;  // then all of reduce's output so far
    } kSteps[] = {
        {"a\t1\nb\t2\n", "a\t1\n"},     // b's line has arrived whole: a's group is done
        {"b\t3\nc\t1", ""},             // c's line is not whole: b's group is still open
        {"\n", "b\t5\n"},               // now it is
        {"c\t", ""},                    // c's group goes on
        {"2\nd\t0\ne\t7\n", "c\t3\n"},  // d's zero total writes nothing; e is open
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(testing::PrintToString(step.more));
        write_string(in[1], step.more);
        wait_until_waiting_for_input(pid, in[1]);
        const int waiting = unread_bytes(out[0]);
        EXPECT_EQ(read_up_to(out[0], static_cast<std::size_t>(waiting)), step.now_there);
    }
    close(in[1]);
    EXPECT_EQ(read_up_to(out[0], 100), "e\t7\n");
    close(out[0]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(contents(err), "");
}

// A read error after complete lines and a partial one: strace makes reduce's second read of
// its input fail, which consumes nothing, so exactly what came before the error is known.
TEST(Faults, ReadErrorKeepsTheGroupsClosedBeforeIt) {
    SKIP_UNLESS_ABLE(why_no_strace());
    const std::string trace = temp_path("read_error_trace");
    const std::vector<std::string> strace = {"strace", "-qq", "-o", trace, "-e", "trace=read"};
    const std::string in = "a\t1\nb\t2\nb\t3\nc\t";
    run_with(memory_file(in), memory_file(), false, strace);
    // The loader reads too: find which read is the second one of standard input.
    const std::vector<Call> calls = read_trace(trace);
    std::size_t second = 0;
    for (std::size_t i = 0, stdin_reads = 0; i < calls.size() && second == 0; ++i) {
        if (calls[i].first == 0 && ++stdin_reads == 2) second = i + 1;
    }
    ASSERT_GT(second, 0u);
    std::vector<std::string> inject = strace;
    inject.push_back("-e");
    inject.push_back("inject=read:error=EIO:when=" + std::to_string(second));
    const int out = memory_file();
    const Outcome o = run_with(memory_file(in), out, false, inject);
    EXPECT_EQ(contents(out), "a\t1\n");
    EXPECT_EQ(o.err, "reduce: read error: Input/output error\n");
    EXPECT_EQ(o.status, 1);
}

TEST(Streaming, FileInputWritesOnlyLargeBlocks) {
    SKIP_UNLESS_ABLE(why_no_strace());
    const std::string in = many_groups(100000);
    const std::string trace = temp_path("large_blocks_trace");
    const int out = memory_file();
    const Outcome o =
        run_with(memory_file(in), out, false, {"strace", "-qq", "-o", trace, "-e", "trace=write"});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(contents(out), in);
    std::vector<long> sizes;
    for (const Call& call : read_trace(trace)) {
        if (call.name == "write" && call.first == 1) sizes.push_back(call.result);
    }
    ASSERT_FALSE(sizes.empty());
    // Every write but the last is of a buffer too full for the next line: a large block.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
        EXPECT_GE(sizes[i], 64 << 10) << "write " << i;
}

// Output as large as the input, with a run over many blocks whose line falls across the
// first 512 KiB of output: read with threads, the writes are the ones reading in order
// makes, piece for piece.
TEST(ParallelFiles, WriteWhatReadingInOrderWrites) {
    SKIP_UNLESS_ABLE(why_no_strace());
    SKIP_UNLESS_ABLE(why_one_cpu());
    SKIP_UNLESS_ABLE(why_no_taskset());
    std::string in;
    char line[32];
    const auto add = [&](const char* format, int i) {
        in.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, format, i)));
    };
    for (int i = 0; i < 32767; ++i) add("k%012d\t1\n", i);  // 16 bytes short of 512 KiB
    for (int i = 0; i < 400000; ++i) in += "mmmmmmmmmmmmmmmmmmmm\t1\n";
    for (int i = 0; i < 70000; ++i) add("n%012d\t1\n", i);
    const auto writes = [&](std::vector<std::string> wrapper) {
        const std::string trace = temp_path("parallel_writes_trace");
        wrapper.insert(wrapper.end(), {"strace", "-f", "-qq", "-o", trace, "-e", "trace=write"});
        const int out = memory_file();
        EXPECT_EQ(run_with(memory_file(in), out, false, wrapper).status, 0);
        std::vector<long> sizes;
        for (const Call& call : read_trace(trace)) {
            if (call.name == "write" && call.first == 1) sizes.push_back(call.result);
        }
        // Every write is seen, whichever thread makes it.
        EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), 0L),
                  static_cast<long>(contents(out).size()));
        close(out);
        return sizes;
    };
    const std::vector<long> in_order = writes({"taskset", "-c", "0"});
    ASSERT_GT(in_order.size(), 2u);
    ASSERT_EQ(in_order[0], 512 << 10);
    EXPECT_EQ(writes({}), in_order);
}

}  // namespace
}  // namespace reduce_test
