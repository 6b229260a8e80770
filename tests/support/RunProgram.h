#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvanel::test {

struct TRunResult {
    int Status;  // the exit status; -1 when the program did not exit by itself
    std::string Out;
    std::string Err;
};

// Starts a program with arguments, without a shell, standard input from
// /dev/null and its outputs into the files named (made afresh); answers its
// process id, for the caller to wait for, or -1 when it cannot start.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& out,
                   const std::string& err);

// Runs a program with arguments, without a shell, standard input from
// /dev/null, and collects both of its outputs.
TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args);

// `s` as one word of a shell command line.
std::string Quote(const std::string& s);
// Runs a bash command line; both outputs are collected.
TRunResult Bash(const std::string& command);

}  // namespace corvanel::test
