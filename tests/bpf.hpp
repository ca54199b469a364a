// An interpreter of the classic BPF that seccomp filters are made of, which checks a program
// as the kernel does before it takes one, and runs it over a call as the kernel shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox.hpp"

namespace reduce_test {

// What is wrong with program for the kernel, or nothing.
std::optional<std::string> refusal(const reduce::sandbox::Program& program);

// What program decides (SECCOMP_RET_...) for the call numbered nr, with arg0 its first
// argument, made under the calling convention arch by a process of abi's byte order.
std::uint32_t decide(const reduce::sandbox::Program& program, const reduce::sandbox::Abi& abi,
                     std::uint32_t arch, long nr, std::uint64_t arg0);

// The field of Numbers for the call of that name, as strace names it, or nullptr.
long reduce::sandbox::Numbers::*call_named(std::string_view name);

}  // namespace reduce_test
