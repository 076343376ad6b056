#pragma once
// The PATH this program's children get, published once start-up has found it.
// Defined with the rest of the child-process code (base/process.cpp), which
// builds every child's environment from it.
#include <chrono>
#include <optional>
#include <string>

namespace brinvel::process {

// The PATH this program's children get when start-up is still finding it
// (the user's login shell runs beside the window's start). The process's own
// environment is never changed for it: other threads read that environment.
// While it is pending, building a child's environment, looking a program up
// on the children's PATH and effective_env("PATH") wait for it, until the
// deadline at most; a command that names its own PATH does not wait.
void defer_children_path(std::chrono::steady_clock::time_point deadline);
// Ends the wait: the PATH every later child gets (nullopt: the inherited one).
void publish_children_path(std::optional<std::string> path);
// The published PATH, after waiting while it is pending (nullopt: none, or
// the deadline passed first).
std::optional<std::string> children_path();

}  // namespace brinvel::process
