/*
 * Checks that a seccomp filter program is well formed, and interprets it over a made-up system
 * call to see what it decides. A call is laid out as the raw bytes of a seccomp_data in the
 * target's byte order, so filters for either endianness can be run on any host. The interpreter
 * does no bounds checks of its own, so a program should pass refusal() before it goes to decide().
 * A separate table maps call names to fields of Numbers.
 */
#include "bpf.hpp"

#include <gtest/gtest.h>
#include <linux/seccomp.h>

#include <cstddef>

namespace reduce_test {

using reduce::sandbox::Abi;
using reduce::sandbox::Numbers;
using reduce::sandbox::Program;

namespace {

// The bytes of a seccomp_data for a call, in the byte order of the architecture's processor.
struct Call {
    std::uint8_t bytes[sizeof(seccomp_data)] = {};

    Call(const Abi& abi, std::uint32_t arch, long nr, std::uint64_t arg0) {
        put(offsetof(seccomp_data, nr), static_cast<std::uint32_t>(nr), abi.big_endian);
        put(offsetof(seccomp_data, arch), arch, abi.big_endian);
        put(offsetof(seccomp_data, instruction_pointer), 0x400000, abi.big_endian, 8);
        // The filter loads 32-bit words, so it sees this argument as two halves. For 0x100000002,
        // the word at args[0] is 2 in little-endian order and 1 in big-endian order, with the
        // other half four bytes on.
        put(offsetof(seccomp_data, args[0]), arg0, abi.big_endian, 8);
        for (std::size_t i = 1; i < 6; ++i)  // the arguments no rule looks at
            put(offsetof(seccomp_data, args) + 8 * i, 0x5555555555555555, abi.big_endian, 8);
    }

    // Writes the low size bytes of value, so 0x0102 at size 4 becomes 02 01 00 00, or 00 00 01 02
    // if big_endian.
    void put(std::size_t at, std::uint64_t value, bool big_endian, std::size_t size = 4) {
        for (std::size_t i = 0; i < size; ++i)
            bytes[big_endian ? at + size - 1 - i : at + i] =
                static_cast<std::uint8_t>(value >> 8 * i);
    }

    // Undoes a four-byte put(), given the same big_endian.
    std::uint32_t word(std::size_t at, bool big_endian) const {
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < 4; ++i)
            w |= std::uint32_t{bytes[big_endian ? at + 3 - i : at + i]} << 8 * i;
        return w;
    }
};

}  // namespace

// The kernel's checks of a filter it is given: a few known instructions, loads of whole
// aligned words within seccomp_data, jumps forward within the program, and a return at its
// end. Returns what is wrong, or nothing.
std::optional<std::string> refusal(const Program& program) {
    // Ruling out zero here also keeps size - 1 below from wrapping.
    if (program.size == 0 || program.size > Program::kMax) return "no program";
    for (std::size_t pc = 0; pc < program.size; ++pc) {
        const sock_filter& i = program.code[pc];
        const std::string at = "instruction " + std::to_string(pc) + ": ";
        switch (i.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (i.k % 4 != 0 || i.k >= sizeof(seccomp_data)) return at + "load out of bounds";
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
            case BPF_JMP | BPF_JGE | BPF_K:
            case BPF_JMP | BPF_JGT | BPF_K:
            case BPF_JMP | BPF_JSET | BPF_K:
                // Offsets count from the next instruction: at pc 3 of 6, an offset of 2 lands on 6
                // and is refused, while 1 reaches the last. They are unsigned, so no jump goes
                // back.
                if (pc + 1 + i.jt >= program.size || pc + 1 + i.jf >= program.size)
                    return at + "jump out of the program";
                break;
            case BPF_RET | BPF_K:
                break;
            default:
                return at + "an instruction the filter does not use";
        }
    }
    // With forward jumps that stay inside, a final return means every path ends in one.
    if (program.code[program.size - 1].code != (BPF_RET | BPF_K)) return "no return at the end";
    return std::nullopt;
}

namespace {

// What the filter decides for the call.
std::uint32_t run(const Program& program, const Abi& abi, const Call& call) {
    std::uint32_t a = 0;
    for (std::size_t pc = 0; pc < program.size; ++pc) {
        const sock_filter& i = program.code[pc];
        switch (i.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                a = call.word(i.k, abi.big_endian);
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                // The loop's own increment follows, so an offset of 0 means the next instruction.
                pc += a == i.k ? i.jt : i.jf;
                break;
            case BPF_JMP | BPF_JGE | BPF_K:
                // Both sides are unsigned, so a word of 0xffffffff is the largest value, not -1.
                pc += a >= i.k ? i.jt : i.jf;
                break;
            case BPF_JMP | BPF_JGT | BPF_K:
                pc += a > i.k ? i.jt : i.jf;
                break;
            case BPF_JMP | BPF_JSET | BPF_K:
                pc += (a & i.k) != 0 ? i.jt : i.jf;
                break;
            case BPF_RET | BPF_K:
                return i.k;
        }
    }
    // A program that passed refusal() cannot get here.
    ADD_FAILURE() << "the program ran off its end";
    return SECCOMP_RET_KILL_PROCESS;
}

}  // namespace

std::uint32_t decide(const Program& program, const Abi& abi, std::uint32_t arch, long nr,
                     std::uint64_t arg0) {
    return run(program, abi, Call(abi, arch, nr, arg0));
}

// The result is a pointer to member: test it for nullptr, then apply it to a Numbers to get the
// call's number there.
long Numbers::*call_named(std::string_view name) {
    static const struct {
        std::string_view name;
        long Numbers::*call;
    } kNames[] = {
        {"read", &Numbers::read},
        {"write", &Numbers::write},
        {"poll", &Numbers::poll},
        {"ppoll", &Numbers::ppoll},
        {"ppoll_time64", &Numbers::ppoll_time64},
        {"restart_syscall", &Numbers::restart_syscall},
        {"munmap", &Numbers::munmap},
        {"exit_group", &Numbers::exit_group},
        {"pread64", &Numbers::pread64},
        {"lseek", &Numbers::lseek},
        {"_llseek", &Numbers::llseek},
        {"futex", &Numbers::futex},
        {"futex_time64", &Numbers::futex_time64},
        {"sched_yield", &Numbers::sched_yield},
        {"exit", &Numbers::exit},
        {"rt_sigprocmask", &Numbers::rt_sigprocmask},
    };
    for (const auto& n : kNames) {
        if (n.name == name) return n.call;
    }
    return nullptr;
}

}  // namespace reduce_test
