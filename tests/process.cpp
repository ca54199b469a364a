#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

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

pid_t start(const Spawn& spawn) {
    std::vector<char*> argv{const_cast<char*>(REDUCE_BINARY)};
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

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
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

}  // namespace reduce_test
