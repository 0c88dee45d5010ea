// Small system helpers of the testbed's set-up: every failure throws a
// SetupError carrying one line for the user.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kest::testbed {

struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string &what);
[[noreturn]] void FailErrno(const std::string &what);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &data, mode_t mode = 0644);
void MkdirP(const std::string &path, mode_t mode = 0755);
void Mount(const std::string &src, const std::string &target, const char *type, unsigned long flags,
           const std::string &data = "");
// Runs a program by argument vector, feeding `input`; returns its output,
// or throws with that output when it fails.
std::string Run(const std::vector<std::string> &argv, const std::string &input = "");
// A descriptor's path, for opening or mounting what it names.
std::string FdPath(int fd);

}  // namespace kest::testbed
