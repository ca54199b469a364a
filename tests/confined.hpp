// Whether the program under test confines itself here: for the tests that need it to, and
// those that check what its sandbox must not take from it. Only for tests linked with the
// sandbox, whose build settings they share.
#pragma once

#include <string>

#include "platform.hpp"
#include "sandbox.hpp"

namespace reduce_test {

// Why reduce cannot confine itself here, if it cannot.
inline std::string why_unconfined() {
#ifndef REDUCE_SANDBOX
    return "this build has the sandbox turned off";
#else
    if (reduce::sandbox::native_abi() == nullptr)
        return "reduce has no filter for this architecture";
    return why_no_seccomp();
#endif
}

}  // namespace reduce_test
