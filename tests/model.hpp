// A deliberately plain statement of reduce's rules, for checking the real thing against.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "fault.hpp"
#include "record.hpp"

namespace reduce_test {

struct Result {
    std::string out;      // what reduce has written when it stops
    reduce::Fault fault;  // the fault that stopped it, if any

    friend bool operator==(const Result&, const Result&) = default;
};

// Shows a result in test failures: the output (its start, if long) and the fault.
void PrintTo(const Result& r, std::ostream* os);

// Runs the whole input through the rules, one line at a time, with no regard for speed.
Result model(std::string_view input, reduce::Checks checks = {});

}  // namespace reduce_test
