// Reading in parallel against reading alone: whatever the blocks, the threads and the input,
// the reducer that takes up the blocks writes and finds what the model does, and stops
// where reading alone would have.

#include "parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_support.hpp"
#include "model.hpp"
#include "reducer.hpp"
#include "sink.hpp"

namespace reduce_test {
namespace {

using reduce::Fault;

// A file in memory, which may fail to be read from a given offset on, and may have grown by
// the time the rest of it is read in order. Its offset is where the reader last moved it.
struct File {
    std::string bytes;
    std::uint64_t fails_at = UINT64_MAX;
    std::uint64_t offset = 0;
    std::uint64_t slow_every = 0;  // reads at multiples of this offset take a while, if not 0

    static void read_up_to(void* context, std::uint64_t offset) {
        static_cast<File*>(context)->offset = offset;
    }

    static ssize_t read_at(void* context, char* buffer, std::size_t size, std::uint64_t offset) {
        const File& file = *static_cast<const File*>(context);
        if (offset >= file.fails_at) {
            errno = EIO;
            return -1;
        }
        if (file.slow_every != 0 && offset % file.slow_every == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (offset >= file.bytes.size()) return 0;
        const std::size_t n = std::min<std::size_t>(size, file.bytes.size() - offset);
        std::memcpy(buffer, file.bytes.data() + offset, n);
        return static_cast<ssize_t>(n);
    }
};

// What reading file from offset on comes to: with the threads as far as they go, then alone,
// as the program does, from where they stopped, in the file as it then is (grown by more).
struct Reading {
    Result result;
    reduce::Stop stop;
};

// Ends the test process, saying so, if it is not let go within a minute: a reading whose
// threads wait for ever fails in seconds, not at the test's time limit.
class Watchdog {
  public:
    explicit Watchdog(const char* what)
        : thread_([this, what] {
              std::unique_lock hold(lock_);
              if (!done_.wait_for(hold, std::chrono::seconds(60), [this] { return let_go_; })) {
                  std::fprintf(stderr, "%s: still reading after 60 s: a thread was never woken\n",
                               what);
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard hold(lock_);
            let_go_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

  private:
    std::mutex lock_;
    std::condition_variable done_;
    bool let_go_ = false;
    std::thread thread_;
};

Reading read_in_parallel(File& file, std::uint64_t offset, std::size_t threads, std::size_t block,
                         const std::string& more = "", reduce::Checks checks = {}) {
    Reading run;
    std::vector<char> buffer(1000), spare(2 * buffer.size());
    reduce::Sink sink = string_sink(buffer, run.result.out);
    reduce::Reducer reducer(sink, checks);
    file.offset = offset;
    {
        const Watchdog watchdog("read_in_parallel");
        reduce::Workers workers(block, {File::read_at, File::read_up_to, &file}, offset, checks,
                                false);
        EXPECT_TRUE(workers.start(threads, reducer, sink, spare));
        EXPECT_EQ(workers.threads(), threads);
        run.stop = workers.read();
    }
    // However reading stopped, the offset had moved past each block as it was taken up, as
    // reading in order would have: up to where the rest is to be read from.
    EXPECT_EQ(file.offset, run.stop.offset);
    file.bytes += more;
    run.result.fault = reducer.fault();
    if (!run.result.fault && run.stop.read_error == 0) {
        const auto at = static_cast<std::size_t>(run.stop.offset);
        reducer.feed({file.bytes.data() + at, file.bytes.size() - at});
        run.result.fault = reducer.finish();
    }
    sink.flush();
    return run;
}

const std::size_t kThreads[] = {1, 2, 3, 8};

// What a reducer alone writes and finds in input, with no end of input after it: the groups
// its complete lines close.
Result closed_by(std::string_view input) {
    Result r;
    std::vector<char> buffer(1000);
    reduce::Sink sink = string_sink(buffer, r.out);
    reduce::Reducer reducer(sink);
    r.fault = reducer.feed(input);
    sink.flush();
    return r;
}

TEST(Parallel, AnyBlocksAndThreadsGiveTheModelsResult) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        File file;
        file.bytes = i % 2 ? shaped_records(rng, 1 + rng() % 200, i % 3 ? 100 : 3000, i % 5 == 0)
                           : random_records(rng, 1 + rng() % 200, i % 3 ? 0 : 3000);
        const std::size_t block = i % 4 == 0 ? 1 + rng() % 8 : 1 + rng() % 700;
        const std::uint64_t offset = i % 7 == 0 ? rng() % (file.bytes.size() + 1) : 0;
        const Result expected = model(std::string_view(file.bytes).substr(offset));
        const Reading run = read_in_parallel(file, offset, kThreads[i % 4], block);
        ASSERT_EQ(run.result, expected) << "block " << block << ", threads " << kThreads[i % 4];
        EXPECT_LE(run.stop.offset, file.bytes.size());
        if (!expected.fault) {
            EXPECT_TRUE(run.stop.at_end);
            EXPECT_EQ(run.stop.offset, file.bytes.size());
        }
    }
}

// Inputs where what the blocks cut matters most: a run of one key over many blocks, keys and
// lines longer than a block, a total that leaves int64 only as later blocks add to it, a
// group whose sum within a block would leave int64 although the total does not.
TEST(Parallel, RunsKeysAndTotalsAcrossBlocks) {
    const std::string long_key(3000, 'k');
    std::string run_of_one_key, long_keys, overflow, back_in_range;
    for (int i = 0; i < 600; ++i) run_of_one_key += "ant\t" + std::to_string(i % 7) + "\n";
    run_of_one_key += "bee\t1\n";
    for (int i = 0; i < 20; ++i) long_keys += long_key + (i % 3 ? "\t1\n" : "x\t2\n");
    long_keys += std::string(5000, '\t') + "z" + std::string(5000, ' ') + "\t3\r\n";
    overflow = "a\t1\nk\t9223372036854775000\n";
    for (int i = 0; i < 300; ++i) overflow += "k\t\t" + std::to_string(3 + i % 5) + "\n";
    // From -2^63, three steps of 2^62 up and three down, again and again: never out of range,
    // though a block's own sum from 0 of two steps up would be.
    back_in_range = "k\t-9223372036854775808\n";
    for (int i = 0; i < 50; ++i) {
        for (int up = 0; up < 3; ++up) back_in_range += "k\t4611686018427387904\n";
        for (int down = 0; down < 3; ++down) back_in_range += "k\t-4611686018427387904\n";
    }
    back_in_range += "z\t1\n";
    // Runs over many blocks whose running total comes to the very limit, then one step past
    // it, in a block whose own sums from 0 are nowhere near: below, then above. Between
    // counts of 0, the step past is the block's lowest or highest running total by one.
    std::string to_lowest = "k\t-9223372036854775801\n", to_highest = "k\t9223372036854775800\n",
                swinging = "k\t-9223372036854775800\n";
    for (int i = 0; i < 2000; ++i) {
        to_lowest += i % 2 ? "k\t-0\n" : "k\t0\n";
        to_highest += i % 2 ? "k\t+0\n" : "k\t0\n";
        swinging += i % 2 ? "k\t3\n" : "k\t-3\n";
    }
    to_lowest += "k\t-7\nk\t-1\n";
    to_highest += "k\t7\nk\t1\n";
    swinging += "k\t-8\nk\t5\nk\t-6\nk\t1\n";
    for (int i = 0; i < 100; ++i) {  // so that those lines lie well inside a block
        for (std::string* run : {&to_lowest, &to_highest, &swinging}) *run += "z\t1\n";
    }
    // A run over many blocks with a fault deep inside, and one that ends right at a limit.
    std::string fault_in_run = "k\t1\n", at_limit = "k\t9223372036854774807\n";
    for (int i = 0; i < 3000; ++i) fault_in_run += "\tk\t\t1\r\n";
    fault_in_run += "k\t99999999999999999999\nk\t1\n";
    for (int i = 0; i < 1000; ++i) at_limit += "k\t1\n";
    at_limit += "j\t1\n";
    const struct {
        const char* name;
        const std::string& input;
    } kInputs[] = {
        {"a run of one key", run_of_one_key},
        {"long keys", long_keys},
        {"a total out of range only with what came before", overflow},
        {"sums out of range within a block, not in all", back_in_range},
        {"to the lowest total, then below", to_lowest},
        {"to the highest total, then above", to_highest},
        {"swinging past the lowest and the highest", swinging},
        {"a fault deep in a run", fault_in_run},
        {"a run ending at the limit", at_limit},
    };
    for (const auto& [name, input] : kInputs) {
        const Result expected = model(input);
        for (const std::size_t block : {3, 17, 64, 333, 4096}) {
            for (const std::size_t threads : kThreads) {
                File file{input};
                SCOPED_TRACE(testing::Message()
                             << name << ", block " << block << ", threads " << threads);
                ASSERT_EQ(read_in_parallel(file, 0, threads, block).result, expected);
            }
        }
    }
}

TEST(Parallel, LongestKeysAcrossBlocks) {
    const std::string longest(reduce::kMaxKey, 'k');
    File ok{"a\t1\n" + longest + "\t2\n" + longest + "\t3\nz\t1\n"};
    File over{"a\t1\nb\t1\n" + longest + "k\t2\nc\t1\n"};
    for (const std::size_t block : {4096, 65536}) {
        EXPECT_EQ(read_in_parallel(ok, 0, 4, block).result, model(ok.bytes));
        EXPECT_EQ(read_in_parallel(over, 0, 4, block).result,
                  (Result{"a\t1\n", {Fault::Kind::KeyLength, 3}}));
    }
}

// A read that fails: every group closed by a complete line before the failing block has been
// written, and reading stops at the block's start, as reading alone stops at that read.
TEST(Parallel, ReadErrorKeepsTheGroupsClosedBeforeIt) {
    std::mt19937_64 rng(12);
    for (int i = 0; i < 100; ++i) {
        File file{shaped_records(rng, 50 + rng() % 200, 100, false)};
        const std::size_t block = 1 + rng() % 300;
        const std::uint64_t failing = rng() % (file.bytes.size() / block + 1);
        file.fails_at = failing * block;
        SCOPED_TRACE(testing::Message() << "block " << block << ", failing at " << file.fails_at);
        // Reading alone, up to the failed read: what the complete lines before it closed.
        const Result alone = closed_by(std::string_view(file.bytes).substr(0, file.fails_at));
        const Reading run = read_in_parallel(file, 0, kThreads[i % 4], block);
        if (alone.fault) {
            EXPECT_EQ(run.result.fault, alone.fault);
            continue;
        }
        EXPECT_EQ(run.stop.read_error, EIO);
        EXPECT_EQ(run.stop.offset, file.fails_at);
        EXPECT_EQ(run.result, alone);
    }
}

// However the blocks come in, every thread that waits for a slot is woken once its slot is
// free: some reads here are slow, so that the thread taking up often stops at a block not yet
// read while the others wait for slots it has freed. A thread left waiting would hang the
// reading, which the watchdog ends.
TEST(Parallel, ThreadsWaitingForSlotsAreWoken) {
    std::mt19937_64 rng(14);
    for (int i = 0; i < 40; ++i) {
        const std::size_t block = 16 + rng() % 48;
        File file{shaped_records(rng, 2000, 100, false)};
        file.slow_every = block * (2 + rng() % 9);
        const std::size_t threads = i % 2 ? 8 : 5;
        SCOPED_TRACE(testing::Message() << "block " << block << ", threads " << threads
                                        << ", slow every " << file.slow_every);
        EXPECT_EQ(read_in_parallel(file, 0, threads, block).result, model(file.bytes));
    }
}

// What is appended while the threads read is read after them, in order, up to the end.
TEST(Parallel, WhatIsAppendedMeanwhileIsReadToo) {
    std::mt19937_64 rng(13);
    for (int i = 0; i < 50; ++i) {
        File file{shaped_records(rng, 1 + rng() % 100, 100, false)};
        const std::string more = shaped_records(rng, 1 + rng() % 20, 100, false);
        const Result expected = model(file.bytes + more);
        const Reading run = read_in_parallel(file, 0, kThreads[i % 4], 1 + rng() % 200, more);
        EXPECT_EQ(run.result, expected);
    }
}

// With the options' checks, reading in blocks finds each fault on its line, a key out of
// order across blocks among them, and writes what reading alone writes before it: records
// that pass the checks but for one line, in blocks of every size from a byte up, so that the
// faulty line and the run before it fall on every side of a block's edge.
TEST(Parallel, ChecksAcrossBlocks) {
    std::mt19937_64 rng(15);
    const reduce::Checks kChecks[] = {{.strict = true}, {.order = true}, {true, true}};
    for (int i = 0; i < 150; ++i) {
        const reduce::Checks checks = kChecks[i % 3];
        File file{checked_records(rng, 1 + rng() % 150, checks, i % 4 != 0)};
        const Result expected = model(file.bytes, checks);
        const std::size_t block = i % 2 ? 1 + rng() % 40 : 1 + rng() % 700;
        SCOPED_TRACE(testing::Message() << "case " << i << ", block " << block);
        ASSERT_EQ(read_in_parallel(file, 0, kThreads[i % 4], block, "", checks).result, expected);
    }
    // A key out of order at the start of a block's lines, and at the first record after its
    // first run, whichever block size puts it there.
    const std::string in = "a\t1\nb\t1\nb\t2\nc\t1\nb\t7\nd\t1\n";
    for (std::size_t block = 1; block <= in.size(); ++block) {
        File file{in};
        SCOPED_TRACE(testing::Message() << "block " << block);
        ASSERT_EQ(read_in_parallel(file, 0, 2, block, "", {.order = true}).result,
                  (Result{"a\t1\nb\t3\n", {Fault::Kind::KeyOrder, 5}}));
    }
}

// What the output's drain was given: each piece's size, with where the input stood as it was
// written, and the bytes; and whether a write began while another was still being made,
// which on a file would mix or reorder their bytes.
struct Writes {
    File* file;
    bool slow = false;  // the drain takes a while, so that the threads wait for slots
    std::vector<std::pair<std::size_t, std::uint64_t>> pieces;
    std::string bytes;
    std::atomic<bool> writing{false};
    bool torn = false;

    static void drain(void* context, const char* data, std::size_t size) {
        Writes& w = *static_cast<Writes*>(context);
        if (w.writing.exchange(true)) w.torn = true;
        w.pieces.emplace_back(size, w.file->offset);
        const std::size_t at = w.bytes.size();
        w.bytes.append(data, size);
        if (w.slow) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // The bytes are still the piece's once the write is done: the buffer was not filled
        // again meanwhile.
        if (w.bytes.compare(at, size, data, size) != 0) w.torn = true;
        w.writing.store(false);
    }
};

// Every write is made as reading in order makes it: the same pieces of output, whole buffers
// in order, each written while the input stands where reading in order has it stand (past
// the block whose lines filled the buffer), whether writes are slow or not, and a piece
// larger than a buffer among them. Reading in order here is main's: the file in blocks, the
// offset past each before it is fed.
TEST(Parallel, EachWriteIsMadeWhereReadingInOrderMakesIt) {
    std::mt19937_64 rng(16);
    for (int i = 0; i < 120; ++i) {
        std::string in;
        if (i % 3 == 0) {  // every line a run of its own: as much output as input
            for (int k = 0; in.size() < 20000 + rng() % 20000; ++k)
                in += "key" + std::to_string(k) + "\t" + std::to_string(k % 9 + 1) + "\n";
        } else {
            in = shaped_records(rng, 200 + rng() % 400, i % 4 ? 100 : 3000, false);
        }
        // The buffer at least as large as a block, as main has them, so that a block's lines
        // never fill more than one: a key larger than the buffer still goes to the drain whole.
        const std::size_t block = 16 + rng() % 2000, buffer = block + rng() % 3000;
        const std::size_t threads = kThreads[i % 4];
        SCOPED_TRACE(testing::Message() << "case " << i << ", block " << block << ", buffer "
                                        << buffer << ", threads " << threads);
        const auto write_all = [&](Writes& w, bool parallel) {
            // None, one or two buffers to fill while one is written.
            std::vector<char> bytes(buffer), spare(i / 12 % 3 * buffer);
            reduce::Sink sink(bytes, Writes::drain, &w);
            reduce::Reducer reducer(sink);
            File& file = *w.file;
            if (parallel) {
                const Watchdog watchdog("EachWriteIsMadeWhereReadingInOrderMakesIt");
                reduce::Workers workers(block, {File::read_at, File::read_up_to, &file}, 0, {},
                                        false);
                EXPECT_TRUE(workers.start(threads, reducer, sink, spare));
                EXPECT_TRUE(workers.read().at_end);
            } else {
                for (std::size_t at = 0; at < file.bytes.size(); at += block) {
                    const std::size_t n = std::min(block, file.bytes.size() - at);
                    file.offset = at + n;
                    reducer.feed({file.bytes.data() + at, n});
                }
            }
            reducer.finish();
            sink.flush();
        };
        File in_order{in}, in_parallel{in};
        Writes expected{&in_order, false, {}, {}}, got{&in_parallel, i % 2 == 1, {}, {}};
        write_all(expected, false);
        write_all(got, true);
        ASSERT_TRUE(expected.bytes == model(in).out);
        ASSERT_TRUE(got.bytes == expected.bytes);
        ASSERT_EQ(got.pieces, expected.pieces);
        ASSERT_FALSE(got.torn);
    }
}

}  // namespace
}  // namespace reduce_test
