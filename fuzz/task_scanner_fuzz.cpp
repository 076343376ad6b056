// libFuzzer target for the task scanner's reading of project files: the
// input, cut at NUL bytes, becomes in turn package.json, pom.xml,
// Cargo.toml, go.mod, docker-compose.yml, a Makefile, a module's pom.xml
// and a yarn project's package.json. Every proposed line is non-empty, and a
// name taken from a file never stands where its runner would read an option.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tasks/scanner.h"

using namespace brinvel;
namespace stdfs = std::filesystem;

namespace {

const stdfs::path& project() {
  static const stdfs::path dir = [] {
    auto t = (stdfs::temp_directory_path() / "task-scanner-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    stdfs::create_directories(stdfs::path(t) / "api");
    stdfs::create_directories(stdfs::path(t) / "web");
    std::ofstream(stdfs::path(t) / "web" / "yarn.lock") << "";
    return stdfs::path(t);
  }();
  return dir;
}

// A runner word (at a word's start) followed by an operand that starts with
// "-" and is not "--" nor one of the fixed options the scanner writes.
bool option_after(std::string_view line, std::string_view runner) {
  for (auto at = line.find(runner); at != std::string_view::npos; at = line.find(runner, at + 1)) {
    if (at > 0 && runner.front() != ' ' && line[at - 1] != ' ') continue;
    auto rest = line.substr(at + runner.size());
    if (rest.starts_with("-") && !rest.starts_with("-- ") && rest != "-d") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const files[] = {"package.json",       "pom.xml",  "Cargo.toml",  "go.mod",
                                      "docker-compose.yml", "Makefile", "api/pom.xml", "web/package.json"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  for (const char* f : files) {
    auto end = input.find('\0', at);
    std::string_view part = at <= input.size() ? input.substr(at, end == std::string_view::npos ? end : end - at)
                                               : std::string_view();
    std::ofstream(project() / f, std::ios::binary | std::ios::trunc).write(part.data(), static_cast<std::streamsize>(part.size()));
    at = end == std::string_view::npos ? input.size() + 1 : end + 1;
  }
  auto found = tasks::scan_project_tasks_at(project().string());
  if (!found.ok()) std::abort();
  for (const auto& c : found.value()) {
    if (c.name.empty() || c.command.empty()) std::abort();
    for (std::string_view runner : {"npm run ", "yarn run ", "make ", " up ", "qmake "})
      if (option_after(c.command, runner)) std::abort();
    if (option_after(c.command, "-pl ") || option_after(c.command, "--bin ")) std::abort();
  }
  return 0;
}
