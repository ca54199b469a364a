#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace reduce_test {

int memory_file(std::string_view bytes) {
    const int fd = memfd_create("reduce-test", 0);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) throw std::runtime_error("write to memfd failed");
        at += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string contents(int fd) {
    std::string s;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        s.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return s;
}

std::string temp_file(const std::string& name, std::string_view bytes) {
    const std::string path = testing::TempDir() + name;
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    write_string(fd, bytes);
    close(fd);
    return path;
}

std::string read_temp_file(const std::string& name) {
    const int fd = open((testing::TempDir() + name).c_str(), O_RDONLY);
    std::string s = contents(fd);
    close(fd);
    return s;
}

pid_t start(const Spawn& spawn) {
    std::vector<char*> argv;
    if (spawn.wrapper != nullptr) argv.push_back(const_cast<char*>(spawn.wrapper));
    argv.push_back(const_cast<char*>(REDUCE_BINARY));
    for (const std::string& a : spawn.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: place each descriptor, then close everything else, the unwanted ones included.
    // Sources are moved out of the way first, so that placing one cannot clobber another.
    const int from[3] = {spawn.in, spawn.out, spawn.err};
    int moved[3];
    for (int i = 0; i < 3; ++i)
        moved[i] = from[i] == kClosed ? kClosed : fcntl(from[i], F_DUPFD, 10);
    for (int i = 0; i < 3; ++i) {
        if (moved[i] == kClosed) {
            close(i);
        } else {
            dup2(moved[i], i);
        }
    }
    close_range(3, ~0U, 0);
    signal(SIGPIPE, spawn.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
}

int wait_for(pid_t pid, rusage* usage) {
    int status = 0;
    rusage ignored;
    while (wait4(pid, &status, 0, usage ? usage : &ignored) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Outcome run(std::string_view input, std::vector<std::string> args) {
    const int in = memory_file(input);
    const int out = memory_file();
    const int err = memory_file();
    const int status = wait_for(start({in, out, err, false, std::move(args)}));
    Outcome o{contents(out), contents(err), status};
    close(in);
    close(out);
    close(err);
    return o;
}

Outcome run_with(int in, int out, bool ignore_sigpipe) {
    const int err = memory_file();
    const int status = wait_for(start({in, out, err, ignore_sigpipe, {}}));
    Outcome o{"", contents(err), status};
    close(err);
    return o;
}

std::string read_for(int fd, std::size_t want, std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[1 << 16];
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

void write_string(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = write(fd, s.data(), s.size());
        if (n > 0) {
            s.remove_prefix(static_cast<std::size_t>(n));
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        }
    }
}

std::string many_groups(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "key" + std::to_string(i) + "\t" + std::to_string(i + 1) + "\n";
    return s;
}

}  // namespace reduce_test
