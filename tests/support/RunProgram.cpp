/*
 * Runs programs for tests and collects their exit status and both outputs. Bash hands its line to
 * RunProgram, which gives StartProgram two files in a temporary folder, waits for the child and
 * reads the files back. Whoever calls StartProgram directly has to wait for the process itself.
 */
#include "tests/support/RunProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/support/TempDir.h"

extern char** environ;

namespace corvanel::test {
namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string& out,
                   const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv borrows the characters of program and args, which outlive the spawn call; posix_spawn
    // wants the list closed by a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
    // Files rather than pipes: nothing to drain while the program runs.
    TTempDir capture;
    const std::string out = capture / "out", err = capture / "err";
    const pid_t pid = StartProgram(program, args, out, err);
    if (pid < 0) return {-1, {}, "cannot start " + program};
    int raw = 0;
    // A signal can interrupt the wait with EINTR before the child ends, so it is retried.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    // A quote cannot stand inside single quotes, so each one closes the word, adds an escaped
    // quote and reopens: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TRunResult Bash(const std::string& command) {
    return RunProgram("/bin/bash", {"-c", command});
}

}  // namespace corvanel::test
