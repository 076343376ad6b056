#pragma once
// Shared pieces of the desktop tests: a database with a master key, and the
// loopback peers (python stand-ins, dbus-daemon) started by pid and stopped
// with their owner.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/piped_child.h"
#include "base/testing.h"
#include "database/database.h"

namespace brinvel::db::testing {
void clear_master_key();
}

namespace brinvel::desktoptest {

namespace stdfs = std::filesystem;

inline const stdfs::path kFixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests" / "fixtures" / "desktop";

// sessions.db in a fresh directory, under a process master key.
struct TestDb {
  testing::TempDir dir;
  db::Database db;
  TestDb();
};

// Installs a fixed master key when none is installed (the cell is set once).
void ensure_master_key();

// A child that prints one line (its port, or an address) when ready.
class Peer {
 public:
  // Fails the test when the program is missing or prints nothing.
  static std::unique_ptr<Peer> start(const std::vector<std::string>& argv);
  ~Peer();
  const std::string& first_line() const { return line_; }
  int pid() const { return child_->pid(); }

 private:
  std::unique_ptr<process::PipedChild> child_;
  int stdin_fd_ = -1;
  std::string line_;
};

// GET of a loopback URL's body (through the same libcurl the product uses).
std::string http_get(const std::string& url);

// The python that carries Debian's packages (aiosmtpd).
std::string system_python();

}  // namespace brinvel::desktoptest
