// The command line, and the checks its options ask for, as a user meets them: what reduce
// writes, says and exits with, through a pipe and on a file read in order or with threads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.hpp"
#include "process.hpp"

namespace reduce_test {
namespace {

using namespace std::string_literals;

const std::string kUsage = "usage: reduce [--strict] [--check-order] < ";

const std::string kHelp =
    "usage: reduce [--strict] [--check-order] < records > totals\n"
    "Totals the counts of each run of equal keys: reads key<TAB>count lines from\n"
    "standard input and writes key<TAB>total for each run whose total is not 0.\n"
    "  --strict       stop at a line that is not a key, a tab and a whole number\n"
    "  --check-order  stop at a key that sorts before the key before it\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "Every rule is in reduce(1).\n";

struct Line {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const Line& c, std::ostream* os) {
    *os << c.name;
}

// What each command line does with standard input holding one record. An operand or an
// unknown option is a usage error that reads nothing, where it used to be ignored.
const Line kLines[] = {
    {"no_option", {}, "ant\t1\n", "", 0},
    {"help", {"--help"}, kHelp, "", 0},
    {"h", {"-h"}, kHelp, "", 0},
    {"help_after_an_option", {"--strict", "--help"}, kHelp, "", 0},
    {"version", {"--version"}, "reduce " REDUCE_VERSION "\n", "", 0},
    {"both_checks", {"--strict", "--check-order"}, "ant\t1\n", "", 0},
    {"end_of_options", {"--check-order", "--"}, "ant\t1\n", "", 0},
    {"operand",
     {"file.tsv"},
     "",
     "reduce: unexpected operand 'file.tsv'; " + kUsage + "file.tsv\n",
     2},
    {"operand_after_options",
     {"--strict", "data"},
     "",
     "reduce: unexpected operand 'data'; " + kUsage + "data\n",
     2},
    {"operand_after_end_of_options",
     {"--", "--strict"},
     "",
     "reduce: unexpected operand '--strict'; " + kUsage + "--strict\n",
     2},
    {"dash", {"-"}, "", "reduce: unexpected operand '-'; " + kUsage + "-\n", 2},
    {"unknown_option", {"-x"}, "", "reduce: unknown option '-x'; " + kUsage + "file\n", 2},
    {"misspelt_option",
     {"--stric"},
     "",
     "reduce: unknown option '--stric'; " + kUsage + "file\n",
     2},
    {"option_with_a_value",
     {"--strict=yes"},
     "",
     "reduce: unknown option '--strict=yes'; " + kUsage + "file\n",
     2},
    {"help_after_an_operand",
     {"file", "--help"},
     "",
     "reduce: unexpected operand 'file'; " + kUsage + "file\n",
     2},
};

class CommandLine : public testing::TestWithParam<Line> {};

TEST_P(CommandLine, OutputMessageStatusAndWhatWasRead) {
    const Line& c = GetParam();
    const int in = memory_file("ant\t1\n");
    const Outcome o = run_capturing({.in = in, .args = c.args});
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
    // Help, the version and a usage error read nothing; a run reads everything.
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), c.out == "ant\t1\n" ? 6 : 0);
    close(in);
}

INSTANTIATE_TEST_SUITE_P(Options, CommandLine, testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// Help and the version that cannot be written are a write error, not a success.
TEST(CommandLineOutput, HelpThatCannotBeWrittenIsAWriteError) {
    for (const char* option : {"--help", "--version"}) {
        const int full = open("/dev/full", O_WRONLY);
        const int err = memory_file();
        const int status =
            wait_for(start({.in = memory_file(), .out = full, .err = err, .args = {option}}));
        EXPECT_EQ(status, 1) << option;
        EXPECT_EQ(contents(err), "reduce: write error: No space left on device\n") << option;
        close(full);
        close(err);
    }
}

std::string malformed(int line) {
    return "reduce: line " + std::to_string(line) + ": malformed record\n";
}

std::string out_of_order(int line) {
    return "reduce: line " + std::to_string(line) + ": key out of order\n";
}

// --strict: the common mistakes, each on its line, after a run it must not write; and the
// lines it takes as they would be taken without it.
const Case kStrict[] = {
    {"space_for_tab", "a\t1\nb\t2\nant 2\n", "a\t1\n", malformed(3), 1},
    {"decimal_point", "a\t1\nb\t1\nb\t1.5\n", "a\t1\n", malformed(3), 1},
    {"thousands_separator", "b\t1,000\n", "", malformed(1), 1},
    {"hexadecimal", "a\t1\nb\t1\n\nb\t0x10\n", "a\t1\n", malformed(4), 1},
    {"exponent", "b\t1e3\n", "", malformed(1), 1},
    {"space_after_sign", "b\t- 3\n", "", malformed(1), 1},
    {"uniq_c_output", "      3 ant\n", "", malformed(1), 1},
    {"leading_tab", "a\t1\nb\t1\n\tb\t3\n", "a\t1\n", malformed(3), 1},
    {"two_tabs", "a\t1\nb\t1\nb\t\t3\n", "a\t1\n", malformed(3), 1},
    {"key_alone", "a\t1\nb\t1\nb\n", "a\t1\n", malformed(3), 1},
    {"key_and_tab", "a\t1\nb\t1\nc\t\n", "a\t1\n", malformed(3), 1},
    {"tabs_only", "a\t1\nb\t1\n\t\t\n", "a\t1\n", malformed(3), 1},
    {"carriage_return_only", "a\t1\nb\t1\n\r\n", "a\t1\n", malformed(3), 1},
    {"space_after_count", "b\t3 \n", "", malformed(1), 1},
    {"sign_alone", "b\t+\n", "", malformed(1), 1},
    {"nul_in_key", "a\t1\nb\t1\nb\0c\t1\n"s, "a\t1\n", malformed(3), 1},
    {"nul_after_count", "b\t1\0\n"s, "", malformed(1), 1},
    {"two_carriage_returns", "b\t1\r\r\n", "", malformed(1), 1},
    {"last_line_without_count", "a\t1\nb\t1\nb", "a\t1\n", malformed(3), 1},
    {"count_out_of_range_first", "a\t1\nb\t1\nb\t99999999999999999999x\n", "a\t1\n",
     "reduce: line 3: count out of range\n", 1},
    {"valid_forms",
     "\n b\t 1\nb\t+2\nb\t-0003\nc d\t4\r\nc d\t5\tnote\t9\nc "
     "d\t6\t\n\xc3\xa9\t9223372036854775807\n"
     "f\t-9223372036854775808\n\ng\t7\r",
     " b\t1\nb\t-1\nc d\t15\n\xc3\xa9\t9223372036854775807\nf\t-9223372036854775808\ng\t7\n"},
};

// --check-order: keys as LC_ALL=C sort orders them, byte by byte, and each way a run's key can
// sort before the one before it.
const Case kOrder[] = {
    {"descending", "b\t1\na\t1\n", "", out_of_order(2), 1},
    {"earlier_key_after_another_run", "a\t1\nb\t1\na\t1\n", "a\t1\n", out_of_order(3), 1},
    {"prefix_of_the_key_before", "ab\t1\na\t1\n", "", out_of_order(2), 1},
    {"byte_below_tab_after_the_prefix", "a\t1\na\x01\t1\n", "", out_of_order(2), 1},
    {"byte_above_0x7f_first", "\xc3\xa9\t1\nz\t1\n", "", out_of_order(2), 1},
    {"locale_order", "apple\t1\nBanana\t1\n", "", out_of_order(2), 1},
    {"zero_total_runs_count_too", "b\t1\nb\t-1\na\t1\n", "", out_of_order(3), 1},
    {"key_without_count_opens_a_run", "a\t1\nc\nb\t1\n", "a\t1\n", out_of_order(3), 1},
    {"sorted", "\na\x01\t1\na\t1\na\t2\nab\t1\nb\t1\nz\t1\n\x7f\t1\n\x80\t1\n\xc3\xa9\t1\n",
     "a\x01\t1\na\t3\nab\t1\nb\t1\nz\t1\n\x7f\t1\n\x80\t1\n\xc3\xa9\t1\n"},
    {"first_line_is_in_order", "\xff\t1\n", "\xff\t1\n"},
    {"blank_lines_change_nothing", "b\t1\n\n\t\nb\t1\nc\t1\n", "b\t2\nc\t1\n"},
};

class Strict : public testing::TestWithParam<Case> {};
class Order : public testing::TestWithParam<Case> {};

// Records before the case's lines, enough for a file to be read with threads, which each case
// leaves as they are: keys that sort before any of the cases' (a byte 0x01 first), each
// once, counts of the form --strict takes.
const std::string& before_cases() {
    static const std::string records = [] {
        std::string s;
        char line[32];
        for (int i = 0; s.size() < (9 << 20); ++i) {
            const int n = std::snprintf(line, sizeof line, "\x01k%09d\t%d\n", i, i % 9 + 1);
            s.append(line, static_cast<std::size_t>(n));
        }
        return s;
    }();
    return records;
}

// A case through a pipe, then after the records before it, through a pipe and on a file read
// in order and with threads: the same bytes, message, status and offset on each, the line
// renumbered. The last run of the records before is written unless the case's first record
// is the faulty line, which closes no run.
void expect_case(const Case& c, const std::vector<std::string>& args) {
    const Outcome piped = run_through_pipe(c.in, args);
    EXPECT_EQ(piped.out, c.out);
    EXPECT_EQ(piped.err, c.err);
    EXPECT_EQ(piped.status, c.status);
    const std::string& before = before_cases();
    const auto lines_before =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::string out_before = run_through_pipe(before, args).out;
    std::string err = c.err;
    if (const std::size_t at = err.find("line "); at != std::string::npos) {
        const std::size_t end = err.find(':', at);
        const auto line = std::stoull(err.substr(at + 5, end - at - 5));
        err = err.substr(0, at + 5) + std::to_string(line + lines_before) + err.substr(end);
        std::size_t records = 0, from = 0;
        for (std::size_t i = 1; i < line; ++i, ++from) {
            const std::size_t feed = c.in.find('\n', from);
            records += feed != from;
            from = feed;
        }
        if (records == 0) out_before.erase(out_before.rfind('\n', out_before.size() - 2) + 1);
    }
    const std::string in = before + c.in;
    const Outcome expected = {out_before + c.out, err, c.status};
    expect_same(run_through_pipe(in, args), expected);
    expect_every_cpu_count_gives(
        expected, in, [&](int fd, const std::vector<std::string>& wrapper) {
            return run_capturing({.in = fd, .args = args, .wrapper = wrapper});
        });
}

TEST_P(Strict, PipeAndFileOnEveryCpuCount) {
    expect_case(GetParam(), {"--strict"});
}

TEST_P(Order, PipeAndFileOnEveryCpuCount) {
    expect_case(GetParam(), {"--check-order"});
}

INSTANTIATE_TEST_SUITE_P(Options, Strict, testing::ValuesIn(kStrict),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Options, Order, testing::ValuesIn(kOrder),
                         [](const auto& info) { return std::string(info.param.name); });

// A faulty line at each place about the start of a block that threads read (every 512 KiB),
// from one that starts a few bytes before it to one that starts just after it, after a run of
// two lines that ends before it, or goes on across it: found on its line, with what reading in
// order writes before it.
TEST(Checks, FaultAtTheEdgeOfABlock) {
    constexpr std::size_t kEdge = 2 * (512 << 10);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string faulty;
    } kFaults[] = {
        {"malformed", {"--strict"}, "m 1\n"},
        {"out of order", {"--check-order"}, "\x01\t1\n"},
        {"both checks, out of order", {"--strict", "--check-order"}, "\x01\t1\n"},
    };
    for (const auto& f : kFaults) {
        for (const long shift : {-9L, -3L, -1L, 0L, 1L, 4L}) {
            SCOPED_TRACE(testing::Message()
                         << f.name << ", starting " << shift << " from the edge");
            const std::size_t faulty_at = kEdge + static_cast<std::size_t>(shift);
            std::string in;
            char line[32];
            for (int i = 0; in.size() + 80 < faulty_at; ++i) {
                in.append(line, static_cast<std::size_t>(
                                    std::snprintf(line, sizeof line, "\x02k%09d\t1\n", i)));
            }
            // Then a run of two lines of one key, which fill the bytes up to the faulty line.
            const std::size_t room = faulty_at - in.size();
            const std::string tail = room % 2 ? "\t10\n" : "\t100\n";
            const std::string key = "\x02z" + std::string((room - 5 - tail.size()) / 2 - 1, 'z');
            in += key + "\t1\n" + key + tail;
            ASSERT_EQ(in.size(), faulty_at);
            in += f.faulty;
            in += before_cases().substr(0, 8 << 20);
            const Outcome piped = run_through_pipe(in, f.args);
            ASSERT_EQ(piped.status, 1) << piped.err;
            ASSERT_NE(piped.err.find(
                          std::to_string(std::count(in.begin(), in.begin() + faulty_at, '\n') + 1)),
                      std::string::npos)
                << piped.err;
            expect_every_cpu_count_gives(piped, in, [&](int fd, const std::vector<std::string>& w) {
                return run_capturing({.in = fd, .args = f.args, .wrapper = w});
            });
        }
    }
}

// reduce < f >> f would read what it appends without end: it is refused before anything is
// read or written. The same file opened for reading and writing (reduce <>f >&0) ends, and
// is read in order, as before (see Offsets.OutputIntoTheFileItReads).
TEST(SameFile, InputAppendedToIsRefused) {
    const std::string path = temp_file("appended", "a\t1\nb\t2\n");
    const int in = open(path.c_str(), O_RDONLY);
    const int out = open(path.c_str(), O_WRONLY | O_APPEND);
    const int err = memory_file();
    const int status = wait_for(start({.in = in, .out = out, .err = err}));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(contents(err), "reduce: input file is output file\n");
    EXPECT_EQ(read_temp_file("appended"), "a\t1\nb\t2\n");
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0);
    close(in);
    close(out);
    close(err);
}

}  // namespace
}  // namespace reduce_test
