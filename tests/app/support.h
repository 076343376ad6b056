#pragma once
// Shared helpers of the core's tests: a temporary directory, environment
// variables set for one test, reading the start-up log, and child processes
// of this test program running in one of its child modes.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The temporary directory, file reading and writing and the poll-until helper
// come from the one owner every test program shares.
#include "base/testing.h"

namespace brinvel::db::testing {
// Test-only resets of the storage's process-wide cells (defined in the library).
void clear_master_key();
void reset_credential_vault_dir();
}  // namespace brinvel::db::testing

namespace brinvel::testing {

// Sets (or with nullopt unsets) environment variables for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> vars);
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A home, data and log directory of their own for one test.
struct TestHome {
  TempDir dir;
  stdfs::path home = dir / "home";
  stdfs::path logs = dir / "logs";
  ScopedEnv env;
  TestHome();
  stdfs::path data_dir() const { return home / ".local/share/com.quendal.tauri"; }
  std::string startup_log() const;
  std::vector<std::string> startup_messages() const;  // lines without their time stamps
};

// The last line of a file that contains the text ("" when none does).
std::string last_line_with(const stdfs::path& p, const std::string& needle);
unsigned file_mode(const stdfs::path& p);

// This test program started in a child mode (BRINVEL_APPCORE_CHILD=mode),
// with extra environment variables; standard output goes to a file.
struct Child {
  pid_t pid = -1;
  stdfs::path out;
  int stdin_fd = -1;  // closing it ends "select" children
  // Waits until the child has written a line containing the text to its output.
  bool wait_output(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits for the end of the child; its exit code, or -signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_now();
};
Child start_child(const std::string& mode, const std::map<std::string, std::string>& env, const stdfs::path& out,
                  const std::vector<std::string>& args = {});
// Any program, with the environment given on top of this process's.
Child start_program(const std::string& exe, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const stdfs::path& out);
std::string self_exe();

}  // namespace brinvel::testing
