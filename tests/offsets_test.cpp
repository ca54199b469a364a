// Files past 2 GiB, which 32-bit processors take only with 64-bit offsets: reduce sizes them,
// reads them with threads from where their offset stands, and leaves the offset at the end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform.hpp"
#include "process.hpp"

namespace reduce_test {
namespace {

TEST(LargeFiles, ReadPastTwoGibibytesWithThreads) {
    // 2 GiB and a page of hole, which takes no room on disk, then a line feed and 10 MB of
    // records, as much output as a pipe cannot hold. The offset stands in the hole's last
    // bytes: a line of NULs, which is skipped, then the records.
    const off_t hole = (off_t{1} << 31) + 4096;
    const std::string records = many_groups(700000);
    std::string path = testing::TempDir() + "past_2_gib_XXXXXX";
    const int in = mkstemp(path.data());
    ASSERT_GE(in, 0);
    const std::string tail = "\n" + records;
    ASSERT_EQ(pwrite(in, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()))
        << "no room for a sparse file of 2 GiB here";
    ASSERT_EQ(lseek(in, hole - 3, SEEK_SET), hole - 3);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const int err = memory_file();
    const pid_t pid = start({.in = in, .out = out[1], .err = err});
    close(out[1]);
    // By its first output, every thread reduce reads with has started; and with more output
    // than the pipe holds, it waits to write the rest.
    while (unread_bytes(out[0]) == 0) {
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0)
            << "reduce ended before writing: " << contents(err);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An emulator (qemu-user) runs threads of its own beside the program's.
    if (why_calls_unseen().empty()) {
        EXPECT_EQ(threads_of(pid).size() - 1, threads_to_read(3 + tail.size()))
            << "a file this large is read by one thread per CPU";
    }
    EXPECT_TRUE(read_up_to(out[0], records.size() + 1) == records);
    close(out[0]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), hole + static_cast<off_t>(tail.size()));
    close(in);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace reduce_test
