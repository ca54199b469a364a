#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace reduce_test {

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The caller owns the descriptor returned. A write may take only part of the bytes, hence the
// loop.
int memory_file(std::string_view bytes) {
    const int fd = memfd_create("reduce-test", 0);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) throw std::runtime_error("write to memfd failed");
        at += static_cast<std::size_t>(n);
    }
    // A child shares this offset with the test: left at the end, it would find no input.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Reads by position from 0, so it sees everything a child wrote through the same descriptor,
// wherever the shared offset stands, and does not move it. A failed read ends it as the end of the
// file does.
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

std::string temp_path(const std::string& name) {
    // Removed when the test process ends, whatever the tests left there.
    static struct Scratch {
        std::vector<std::string> paths;
        ~Scratch() {
            for (const std::string& path : paths) unlink(path.c_str());
        }
    } scratch;
    // The process id keeps test processes that run at the same time out of each other's files.
    std::string path = testing::TempDir() + "reduce-test." + std::to_string(getpid()) + "." + name;
    if (std::find(scratch.paths.begin(), scratch.paths.end(), path) == scratch.paths.end())
        scratch.paths.push_back(path);
    return path;
}

std::string temp_file(const std::string& name, std::string_view bytes) {
    const std::string path = temp_path(name);
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    write_string(fd, bytes);
    close(fd);
    return path;
}

std::string read_temp_file(const std::string& name) {
    const int fd = open(temp_path(name).c_str(), O_RDONLY);
    std::string s = contents(fd);
    close(fd);
    return s;
}

// The wrapper's words come first: {"taskset", "-c", "0"} runs taskset, which then runs the program
// with its arguments. The caller keeps its own copies of the descriptors and must reap the pid
// returned.
pid_t start(const Spawn& spawn) {
    std::vector<char*> argv;
    for (const std::string& w : spawn.wrapper) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(spawn.program.c_str()));
    for (const std::string& a : spawn.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: place each descriptor, then close everything else, the unwanted ones included.
    // Sources are moved out of the way first, so that placing one cannot clobber another.
    const int from[3] = {spawn.in, spawn.out, spawn.err};
    int moved[3];
    // F_DUPFD gives the lowest free number from 10 up. Were in 1 and out 0, say, placing in on 0
    // directly would lose the descriptor meant for 1.
    for (int i = 0; i < 3; ++i)
        moved[i] = from[i] == kClosed ? kClosed : fcntl(from[i], F_DUPFD, 10);
    for (int i = 0; i < 3; ++i) {
        if (moved[i] == kClosed) {
            close(i);
        } else {
            dup2(moved[i], i);
        }
    }
    // This includes the copies made above and pipe ends inherited from the test. A child that kept
    // the write end of its own input pipe would never see that input end.
    close_range(3, ~0U, 0);
    // An ignored signal stays ignored across exec, and write_string makes the test ignore SIGPIPE,
    // so the default has to be restored explicitly.
    signal(SIGPIPE, spawn.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    // A sanitized build's leak check stops the process with ptrace, which a tracer in
    // front of it already does.
    if (!spawn.wrapper.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // putenv keeps the pointer instead of copying the text; the strings belong to spawn, which
    // lives until exec replaces the process.
    for (const std::string& setting : spawn.env) putenv(const_cast<char*>(setting.c_str()));
    execvp(argv[0], argv.data());
    _exit(127);
}

// Repeats until wait4 succeeds, so pid must be a child not yet reaped. Death by a signal gives 128
// plus its number: 141 for SIGPIPE, which is 13.
int wait_for(pid_t pid, rusage* usage) {
    int status = 0;
    rusage ignored;
    while (wait4(pid, &status, 0, usage ? usage : &ignored) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Waits for reduce, started as pid with standard output out and standard error err, and
// collects what it did.
Outcome outcome_of(pid_t pid, int out, int err) {
    // Waiting comes first, so that the files hold all the output when read. Both descriptors are
    // closed here, so callers must not close them again.
    const int status = wait_for(pid);
    Outcome o{contents(out), contents(err), status};
    close(out);
    close(err);
    return o;
}

}  // namespace

Outcome run_capturing(Spawn spawn) {
    spawn.out = memory_file();
    spawn.err = memory_file();
    return outcome_of(start(spawn), spawn.out, spawn.err);
}

Outcome run_on(int in, std::vector<std::string> args, std::vector<std::string> wrapper) {
    // An earlier run may have moved the offset; rewinding lets one descriptor serve several runs.
    lseek(in, 0, SEEK_SET);
    return run_capturing({.in = in, .args = std::move(args), .wrapper = std::move(wrapper)});
}

Outcome run(std::string_view input, std::vector<std::string> args,
            std::vector<std::string> wrapper) {
    const int in = memory_file(input);
    Outcome o = run_on(in, std::move(args), std::move(wrapper));
    close(in);
    return o;
}

Outcome run_through_pipe(std::string_view input, std::vector<std::string> args) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe failed");
    const int out = memory_file();
    const int err = memory_file();
    const pid_t pid = start({.in = p[0], .out = out, .err = err, .args = std::move(args)});
    close(p[0]);
    write_string(p[1], input);
    close(p[1]);
    return outcome_of(pid, out, err);
}

// Only standard error is collected. in and out stay the caller's to read and close, so the
// outcome's output is empty.
Outcome run_with(int in, int out, bool ignore_sigpipe, std::vector<std::string> wrapper) {
    const int err = memory_file();
    const int status = wait_for(start({in, out, err, ignore_sigpipe, {}, std::move(wrapper)}));
    Outcome o{"", contents(err), status};
    close(err);
    return o;
}

// Returns fewer bytes only at the end of the stream or on an error. Asking for one more than
// expected therefore also shows surplus output. Polling first lets it work on non-blocking
// descriptors without spinning.
std::string read_up_to(int fd, std::size_t want) {
    std::string got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
        char buffer[1 << 16];
        const ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - got.size()));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Counts what waits in the pipe without taking it out.
int unread_bytes(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) throw std::runtime_error("FIONREAD failed");
    return n;
}

namespace {

std::string proc_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::string text = contents(fd);
    close(fd);
    return text;
}

// The system call that pid sleeps in and its arguments, as the kernel shows them ("0 0x0 ..."
// is read(0, ...) on x86-64), or "running". Only a process asleep in a call has one shown.
std::string current_call(pid_t pid) {
    // An ended child stays a zombie, state Z after the name in parentheses, until it is reaped.
    // Throwing here ends the waiting loops below, which would otherwise go on for a call that
    // never comes.
    const std::string stat = proc_file(pid, "stat");
    if (stat.find(") Z ") != std::string::npos) throw std::runtime_error("the process has ended");
    return proc_file(pid, "syscall");
}

}  // namespace

void wait_until_asleep_in(pid_t pid, long call) {
    // In any of its threads: reading a file with threads, it writes on whichever takes up
    // the blocks.
    const std::string asleep = std::to_string(call) + ' ';
    const auto any_thread_asleep = [&] {
        current_call(pid);  // throws once the process has ended
        for (const std::filesystem::path& task : threads_of(pid)) {
            const int fd = open((task / "syscall").c_str(), O_RDONLY);
            if (fd < 0) continue;  // the thread has just ended
            const bool in_call = contents(fd).starts_with(asleep);
            close(fd);
            if (in_call) return true;
        }
        return false;
    };
    while (!any_thread_asleep()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void wait_until_waiting_for_input(pid_t pid, int in_pipe) {
    // Asleep in read(0, ...) with the pipe empty, it waits for input and nothing else. The pipe
    // is seen empty first: a reader that is being woken can still be shown in the read it is
    // leaving, and the input then taken before the pipe is looked at. Once the pipe is empty,
    // the input is taken, and a read it is seen asleep in after that is one that waits for more.
    const std::string reading_stdin = std::to_string(SYS_read) + " 0x0 ";
    while (unread_bytes(in_pipe) != 0 || !current_call(pid).starts_with(reading_stdin))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void write_string(int fd, std::string_view s) {
    // A reader that has gone (reduce stopped at a fault) makes the write fail with EPIPE, not
    // end the test by SIGPIPE; what was not written then goes nowhere.
    static const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    while (!s.empty()) {
        const ssize_t n = write(fd, s.data(), s.size());
        if (n > 0) {
            // A pipe may take only part of the string; the rest goes in the next round.
            s.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd p{fd, POLLOUT, 0};
            // A full non-blocking descriptor lands here: wait up to a second for room, then try
            // again either way.
            poll(&p, 1, 1000);
        }
    }
}

// Two groups are "key0\t1\nkey1\t2\n". As each key stands once, reduce's output equals its input,
// which tests can compare directly.
std::string many_groups(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "key" + std::to_string(i) + "\t" + std::to_string(i + 1) + "\n";
    return s;
}

// About 10.3 MB, built at the first call and shared by later ones.
const std::string& threads_input() {
    static const std::string in = many_groups(620000);
    return in;
}

// Counts the CPUs this process may run on, not those of the machine, and takes 1 if the kernel
// does not say.
int cpu_count() {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

std::vector<std::vector<std::string>> cpu_wrappers() {
    std::vector<std::vector<std::string>> wrappers;
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return {{"taskset", "-c", "0"}, {}};
    std::string list;
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        if (n != 0) list += ',';
        list += std::to_string(cpu);
        if (++n == 1 || n == 2 || n == 4) wrappers.push_back({"taskset", "-c", list});
    }
    wrappers.push_back({});
    return wrappers;
}

void expect_same(const Outcome& o, const Outcome& expected) {
    EXPECT_EQ(o.status, expected.status);
    EXPECT_EQ(o.err, expected.err);
    EXPECT_TRUE(o.out == expected.out) << o.out.size() << " bytes, not " << expected.out.size();
}

FileRun capturing(std::vector<std::string> env) {
    return [env = std::move(env)](int in, const std::vector<std::string>& wrapper) {
        return run_capturing({.in = in, .wrapper = wrapper, .env = env});
    };
}

FileOutcome expect_every_cpu_count_gives(const std::optional<Outcome>& expected,
                                         const std::function<int()>& open_input,
                                         const FileRun& run) {
    std::optional<FileOutcome> in_order;
    for (const std::vector<std::string>& wrapper : cpu_wrappers()) {
        SCOPED_TRACE(wrapper.empty() ? "all CPUs" : "CPUs " + wrapper.back());
        const int in = open_input();
        FileOutcome o{run(in, wrapper), lseek(in, 0, SEEK_CUR)};
        close(in);
        if (!in_order) in_order = o;
        expect_same(o.outcome, expected ? *expected : in_order->outcome);
        EXPECT_EQ(o.offset, in_order->offset);
    }
    return *in_order;
}

FileOutcome expect_every_cpu_count_gives(const std::optional<Outcome>& expected,
                                         const std::string& input, const FileRun& run) {
    return expect_every_cpu_count_gives(
        expected, [&] { return memory_file(input); }, run);
}

std::size_t threads_to_read(std::uint64_t bytes, int cpus) {
    if (cpus < 2 || bytes < (8 << 20)) return 0;
    return std::min({static_cast<std::size_t>(cpus), std::size_t{32},
                     static_cast<std::size_t>(bytes / (2 << 20))});
}

std::vector<std::filesystem::path> threads_of(pid_t pid) {
    std::vector<std::filesystem::path> threads;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        threads.push_back(task.path());
    return threads;
}

bool under_a_filter(const std::filesystem::path& dir) {
    const int fd = open((dir / "status").c_str(), O_RDONLY);
    const std::string status = contents(fd);
    close(fd);
    return status.find("\nSeccomp:\t2\n") != std::string::npos;  // 2: a filter
}

Counted run_counting_threads(Spawn spawn) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    spawn.out = out[1];
    spawn.err = memory_file();
    const pid_t pid = start(spawn);
    close(out[1]);
    std::size_t threads = 0;
    try {
        wait_until_asleep_in(pid, SYS_write);
        threads = threads_of(pid).size() - 1;
    } catch (const std::runtime_error&) {
        ADD_FAILURE() << "reduce ended before it filled the pipe";
    }
    Outcome o{read_up_to(out[0], SIZE_MAX), "", 0};
    close(out[0]);
    o.status = wait_for(pid);
    o.err = contents(spawn.err);
    close(spawn.err);
    return {o, threads};
}

bool have_strace() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

std::vector<Call> read_trace(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("no trace at " + path);
    const std::string trace = contents(fd);
    close(fd);
    std::vector<Call> calls;
    // Following threads (strace -f), each line starts with the thread's id, and a call that
    // another thread's cut into ends in a "<... name resumed>" line of its own thread: its
    // result is taken from there, and the calls stay in the order they began.
    std::map<std::string, std::size_t> unfinished;  // a thread's id: its call's place in calls
    for (std::size_t at = 0; at < trace.size();) {
        std::size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(at, end - at);
        at = end + 1;
        const std::size_t id_end = line.find_first_not_of("0123456789");
        const std::string id = line.substr(0, id_end);
        if (!id.empty()) line.erase(0, line.find_first_not_of(' ', id_end));
        const std::size_t equals = line.rfind(" = ");  // strace pads before it
        if (line.starts_with("<... ")) {
            const auto call = unfinished.find(id);
            if (call == unfinished.end() || equals == std::string::npos) continue;
            calls[call->second].result = std::stol(line.substr(equals + 3));
            unfinished.erase(call);
            continue;
        }
        const std::size_t paren = line.find('(');
        const bool cut = line.ends_with("<unfinished ...>");
        if (line.starts_with("+++") || paren == std::string::npos ||
            (equals == std::string::npos && !cut))
            continue;
        Call call{line.substr(0, paren)};
        const bool poll = line.starts_with("poll(") || line.starts_with("ppoll(");
        const std::size_t first = poll ? line.find("fd=") + 3 : paren + 1;
        call.first = std::stol(line.substr(first));
        if (cut) {
            unfinished[id] = calls.size();
        } else {
            call.result = std::stol(line.substr(equals + 3));
        }
        calls.push_back(call);
    }
    return calls;
}

}  // namespace reduce_test
