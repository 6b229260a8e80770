#pragma once

#include <string>
#include <vector>

namespace corvanel::test {

struct TRunResult {
    int Status;  // the exit status; -1 when the program did not exit by itself
    std::string Out;
    std::string Err;
};

// Runs a program with arguments, without a shell, standard input from
// /dev/null, and collects both of its outputs.
TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvanel::test
