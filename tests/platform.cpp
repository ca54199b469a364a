/*
 * Forks children, runs shell commands and reads /proc to learn what the tests can do here, and
 * words each failure as the reason a skipped test prints. The seccomp, system-call and taskset
 * probes keep their answer in a function-local static, so each runs once per process; the others
 * look again at every call. The memory and strace answers rest on why_calls_unseen: when it gives
 * a reason, they put their own in front of it.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "process.hpp"

namespace reduce_test {

namespace {

// The status a child that ran body exited with.
template <typename Body>
int in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit status holds eight bits, enough for the errno values passed through it. Death by
    // signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Empty also when the file cannot be opened, which callers treat as nothing to go by. Reads until
// the end without asking for a size, since /proc files report none.
std::string text_of(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[512];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) s.append(buffer, n);
        std::fclose(f);
    }
    return s;
}

}  // namespace

std::string why_no_seccomp() {
    // A process cannot drop a filter or no_new_privs once it has them, so a child takes them and
    // exits, leaving the test process as it was.
    static const int err = in_child([] {
        sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog program = {1, &allow};
        // Without this the kernel refuses a filter from an unprivileged process.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
        return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 ? 0 : errno;
    });
    if (err == 0) return "";
    return std::string("the kernel takes no seccomp filter here (") + std::strerror(err) +
           (err == ENOSYS ? "; qemu-user answers so" : "") + ")";
}

std::string why_calls_unseen() {
    static const std::string why = [] {
        int p[2];
        if (pipe(p) != 0) return std::string("no pipe for the probe");
        const pid_t pid = fork();
        if (pid == 0) {
            char c;
            // Blocks until the parent writes its byte, which it does only after it has looked.
            _exit(syscall(SYS_read, p[0], &c, 1) == 1 ? 0 : 1);
        }
        // Asleep in its read, the child shows it: the number and the descriptor. Running, or
        // asleep outside any call, it shows "running" or -1.
        const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
        std::string shown;
        for (;;) {
            shown = text_of(path);
            if (!shown.empty() && !shown.starts_with("running") && !shown.starts_with("-1 ")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        char fd[32];
        // The spaces delimit the fields: with descriptor 5 on x86-64 the text must begin "0 0x5 ",
        // so 0x50 does not match.
        std::snprintf(fd, sizeof fd, " 0x%x ", p[0]);
        const bool seen = shown.starts_with(std::to_string(SYS_read) + fd);
        (void)!write(p[1], "x", 1);
        close(p[0]);
        close(p[1]);
        waitpid(pid, nullptr, 0);
        if (seen) return std::string();
        // Keeps the call and its first argument: "63 0x5 0x7ffe" becomes "63 0x5".
        shown = shown.substr(0, shown.find(' ', shown.find(' ') + 1));
        return "the kernel sees another program's calls in place of this one's, an "
               "emulator's such as qemu-user's: asleep in read(" +
               std::to_string(p[0]) + ") (call " + std::to_string(SYS_read) +
               " here), a process shows \"" + shown + "\" in /proc/PID/syscall";
    }();
    return why;
}

std::string why_own_memory_unseen() {
    const std::string unseen = why_calls_unseen();
    return unseen.empty() ? "" : "the kernel would measure the emulator's memory: " + unseen;
}

std::string why_no_taskset() {
    static const bool have = std::system("taskset -V >/dev/null 2>&1") == 0;
    return have ? "" : "taskset is not installed";
}

// Counts the CPUs in this process's affinity mask, not those in the machine.
std::string why_one_cpu() {
    return cpu_count() > 1 ? "" : "one CPU: reduce reads every file in order";
}

std::string why_no_strace() {
    if (!have_strace()) return "strace is not installed";
    const std::string unseen = why_calls_unseen();
    return unseen.empty() ? "" : "strace would trace the emulator: " + unseen;
}

bool of_this_architecture(const std::string& path) {
    // The class (32 or 64 bits), the byte order and the machine.
    const auto kind = [](const std::string& elf) {
        const std::string header = text_of(elf).substr(0, 20);
        return header.size() < 20 ? std::string() : header.substr(4, 2) + header.substr(18, 2);
    };
    const std::string program = kind(REDUCE_BINARY);
    // Without the first check, two unreadable files would both give an empty kind and compare
    // equal.
    return !program.empty() && kind(path) == program;
}

std::string why_no_valgrind(const char* program) {
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) return "valgrind is not installed";
    // Of an empty input, which the program reduces to nothing with status 0.
    const std::string messages = temp_path("valgrind_probe");
    // Errors that valgrind finds turn the status into 99, even if the program itself succeeds.
    const int status = std::system(("valgrind -q --error-exitcode=99 " + std::string(program) +
                                    " </dev/null >/dev/null 2>" + messages)
                                       .c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::string said = text_of(messages);
    // Only the first line that is not blank goes into the reason: "\nA\nB" gives "A".
    said.erase(0, said.find_first_not_of('\n'));
    return "valgrind cannot run " + std::string(program) + " here (status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
           "): " + said.substr(0, said.find('\n'));
}

}  // namespace reduce_test
