// The project file search and symbol search against ripgrep over the same
// generated tree, in the same run.
//   build/bench/bench_workspace_search [TREE_DIR]
// TREE_DIR is made in a temporary folder when none is given:
// BRINVEL_BENCH_FILES (default 49000) source files in folders of 100, each a
// few dozen lines of code in the shapes the patterns look for. Each search is
// what a user runs: a `brinvel-invoke ROW ARGS` process in a fresh HOME with
// its reply written out, warm, best of BRINVEL_BENCH_RUNS (default 3):
//   file search    search_project_files vs `rg --files DIR | grep -F QUERY`
//   definitions    find_symbol_definitions vs `rg -n PATTERNS DIR` (the same
//                  25 patterns, source files only), and vs `rg -n -w -F SYMBOL DIR`
//   references     find_symbol_references vs `rg -n REFERENCE DIR`
// The figure is the wall-time ratio to the ripgrep run. The commands stop at
// their limits (50,000 entries, 50,000 source files, 50 or 200 results), as
// a user's search does, and ripgrep reads the whole tree: a tree past those
// limits would time half a tree against a whole one, so it is refused.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "child_runs.h"

namespace stdfs = std::filesystem;
using namespace brinvel;

namespace {

using bench_child::Measure;
using bench_child::best_of;
using bench_child::run_program;

// Each hit of a search is one record holding "relative_path"; the searches
// answer their hits inside an object with where a capped walk stopped.
Measure run_row(const std::string& invoke, const std::string& home, const std::string& row, const Json& args) {
  return bench_child::run_invoke(invoke, {"HOME=" + home}, row, args, "\"relative_path\"");
}

const char* kExts[] = {"ts", "py", "go", "rs", "java", "cpp", "md", "json"};

void make_tree(const stdfs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const int dir = i / 100;
    stdfs::path d = root / ("pkg" + std::to_string(dir % 40)) / ("mod" + std::to_string(dir));
    if (i % 100 == 0) stdfs::create_directories(d);
    const char* ext = kExts[i % 8];
    std::ofstream out(d / ("widget_" + std::to_string(i) + "." + ext));
    out << "// generated file " << i << "\n";
    out << "import { helper" << i % 97 << " } from './helper';\n";
    out << "export class Widget" << i << " extends Base {\n";
    for (int l = 0; l < 20; ++l) out << "  const value" << l << " = compute(" << l << ", helper" << i % 97 << ");\n";
    out << "  render() { return draw(this.value1); }\n}\n";
    // One rare symbol every 5,000 files: the searches must read the whole tree to find them all.
    if (i % 5000 == 1234) out << "function rareNeedle() { return 42; }\nrareNeedle();\n";
  }
}

// The entries a search walks (files and folders below the root), as the rows count them.
std::uint64_t entries_of(const stdfs::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// What the rows walk at most (src/workspace/search.cpp: 49,999 entries examined).
constexpr std::uint64_t kRowEntries = 49999;

}  // namespace

int main(int argc, char** argv) {
  const int files = std::getenv("BRINVEL_BENCH_FILES") ? std::atoi(std::getenv("BRINVEL_BENCH_FILES")) : 49000;
  const int runs = std::getenv("BRINVEL_BENCH_RUNS") ? std::atoi(std::getenv("BRINVEL_BENCH_RUNS")) : 3;
  stdfs::path root;
  bool made = false;
  if (argc > 1) {
    root = argv[1];
  } else {
    char tmpl[] = "/tmp/brinvel-bench-tree-XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    root = tmpl;
    made = true;
    std::fprintf(stderr, "making %d files in %s\n", files, root.c_str());
    make_tree(root, files);
  }
  const std::string dir = root.string();
  if (const auto n = entries_of(root); n > kRowEntries) {
    std::fprintf(stderr,
                 "%s holds %llu entries: the rows stop at %llu while ripgrep reads them all; "
                 "take a tree within the rows' limit (BRINVEL_BENCH_FILES=49000)\n",
                 dir.c_str(), static_cast<unsigned long long>(n), static_cast<unsigned long long>(kRowEntries));
    std::error_code ec;
    if (made) stdfs::remove_all(root, ec);
    return 2;
  }
  const std::string invoke = bench_child::invoke_beside_bench(), home = bench_child::fresh_home();
  if (invoke.empty() || home.empty()) return 2;
  // Warm the page cache once for everyone.
  run_program({"rg", "--files", dir});

  struct Row {
    const char* label;
    Measure ours, rg;
  };
  std::vector<Row> rows;
  const std::string query = "widget_1999";
  rows.push_back({"file search \"widget_1999\"", best_of(runs, [&] {
                    return run_row(invoke, home, "search_project_files",
                                   Json{{"projectPath", dir}, {"query", query}, {"maxResults", 500}});
                  }),
                  best_of(runs, [&] {
                    return run_program({"sh", "-c", "rg --files \"$1\" | grep -F \"$2\"", "sh", dir, query});
                  })});
  const std::string sym = "rareNeedle";
  rows.push_back({"definitions of rareNeedle", best_of(runs, [&] {
                    return run_row(invoke, home, "find_symbol_definitions",
                                   Json{{"projectPath", dir}, {"symbol", sym}, {"maxResults", 200}});
                  }),
                  best_of(runs, [&] {
                    return run_program({"rg", "-n", "-t", "js", "-t", "ts", "-t", "py", "-t", "go", "-t", "rust", "-t",
                                        "java", "-t", "cpp", "-e", "\\bfunction\\s*\\*?\\s*rareNeedle\\b", "-e",
                                        "\\bclass\\s+rareNeedle\\b", "-e", "\\b(?:const|let|var)\\s+rareNeedle\\b", dir});
                  })});
  // The plain word search a person would type instead: every line holding
  // the word, definitions or not (more work than the command's, which reads
  // only source files and keeps definitions).
  rows.push_back({"definitions vs rg -n -w -F", best_of(runs, [&] {
                    return run_row(invoke, home, "find_symbol_definitions",
                                   Json{{"projectPath", dir}, {"symbol", sym}, {"maxResults", 200}});
                  }),
                  best_of(runs, [&] { return run_program({"rg", "-n", "-w", "-F", sym, dir}); })});
  rows.push_back({"references of rareNeedle", best_of(runs, [&] {
                    return run_row(invoke, home, "find_symbol_references",
                                   Json{{"projectPath", dir}, {"symbol", sym}, {"maxResults", 500}});
                  }),
                  best_of(runs, [&] {
                    return run_program({"rg", "-n", "-t", "js", "-t", "ts", "-t", "py", "-t", "go", "-t", "rust", "-t",
                                        "java", "-t", "cpp", "-e", "(?:^|[^A-Za-z0-9_$])(rareNeedle)(?:[^A-Za-z0-9_$]|$)",
                                        dir});
                  })});
  std::printf("%-30s %10s %8s %10s %8s %7s\n", "search", "ours s", "hits", "rg s", "hits", "ratio");
  int rc = 0;
  for (const auto& r : rows) {
    if (!r.ours.ok || !r.rg.ok) {
      std::printf("%-30s failed (ours %d, rg %d)\n", r.label, r.ours.ok, r.rg.ok);
      rc = 1;
      continue;
    }
    std::printf("%-30s %10.4f %8llu %10.4f %8llu %7.2f\n", r.label, r.ours.seconds, r.ours.hits, r.rg.seconds,
                r.rg.hits, r.ours.seconds / r.rg.seconds);
  }
  std::error_code ec;
  stdfs::remove_all(home, ec);
  if (made) stdfs::remove_all(root, ec);
  return rc;
}
