// brinvel-invoke, the program scripts and the interface's tools call: a
// one-off call of a row that needs only the database (its declaration asks
// for no managed state but the storage), of a session search of this
// machine, of a git read of a local project, of a project search (by file
// name, definitions, references), is answered here, by a process that loads
// only what the database, the stores' readers, git's runner, the project
// searches and the token statistics need. Every other form — any other
// row, a search of a host's sessions, --script, --events, --list-commands,
// an instance, another window — is the whole program's: it runs as brinvel-invoke-full
// beside this file (usage in bin/invoke.cpp), in this same process, with the
// same arguments.
// The whole program loads some forty-five shared libraries (SSH, keyring,
// archives, terminals); starting them costs a database call several times
// what the call itself does, and a search of a small store as much again as
// the search.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <typeinfo>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "bin/invoke_once.h"
#include "git/module.h"
#include "commands/modules.h"
#include "providers/module.h"
#include "sessions/module.h"
#include "storage/module.h"
#include "context/permissions.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "platform/workspace.h"
#include "headless/headless_app.h"
#include "usage/token_stats.h"
#include "usage/module.h"
#include "workspace/module.h"

using namespace brinvel;

namespace {

// The rows of the local storage and of the session list (those of them whose
// declaration needs the storage alone are answered here), and the two
// session searches, which need nothing of the start-up.
const commands::CommandTable& front_rows() {
  static const auto* table = [] {
    auto* t = new commands::CommandTable;
    commands::register_database_commands(*t);
    commands::register_session_commands(*t);
    commands::register_session_content_search(*t);
    commands::register_provider_session_search(*t);
    return t;
  }();
  return *table;
}

// The git rows of this machine's projects and the workspace rows: of these
// only the ones that need nothing of the start-up (the git reads, the project
// searches) are answered here; their storage rows stay the whole program's,
// and so do the hosts' git rows, which are not even linked here (the SSH
// client and its libraries would load at every call).
const commands::CommandTable& project_rows() {
  static const auto* table = [] {
    auto* t = new commands::CommandTable;
    commands::register_local_git_commands(*t);
    commands::register_workspace_commands(*t);
    return t;
  }();
  return *table;
}

// The usage rows: the token statistics need the storage (for the monthly
// snapshots) and their caches, which a new process fills from the figures
// kept on disk (usage/kept_stats.h); nothing else of the start-up.
const commands::CommandTable& usage_rows() {
  static const auto* table = [] {
    auto* t = new commands::CommandTable;
    commands::register_usage_commands(*t);
    return t;
  }();
  return *table;
}

bool needs_storage_and_usage(const commands::CommandEntry& entry) {
  return !entry.states.empty() && std::all_of(entry.states.begin(), entry.states.end(), [](const auto& need) {
    return need.type == typeid(platform::AppState).name() || need.type == typeid(usage::UsageStats).name();
  });
}

// A row answered on the spot whose declared state is the storage alone. Rows
// of these modules that take the application itself (to stop a session's
// terminal, say) run as tasks and reach their services through it: the
// whole program answers those.
bool needs_only_storage(const commands::CommandEntry& entry) {
  return entry.kind == commands::Kind::Inline && !entry.states.empty() &&
         std::all_of(entry.states.begin(), entry.states.end(), [](const auto& need) {
           return need.type == typeid(platform::AppState).name();
         });
}

// This process connects no host: a call naming a host's workspace is the
// whole program's, which owns the connections (and the error when there is
// none). Arguments of the wrong shape are refused here as there.
bool names_a_host(const Json& args) {
  if (!args.is_object()) return false;
  auto ws = args.find("workspaceId");
  return ws != args.end() && ws->is_string() && platform::WorkspaceRef::parse(ws->get<std::string>()).is_remote();
}

// Whether the database's write-ahead log holds nothing to fold back (a call
// that wrote left its frames there; so may another program).
bool log_is_empty(const std::string& wal_path) {
  struct stat st {};
  return ::stat(wal_path.c_str(), &st) == 0 ? st.st_size == 0 : errno == ENOENT;
}

// Ends the process when the call was answered here; returns when the whole
// program must answer it (it then also gives every error the call can have).
void answer_here(int argc, char** argv) {
  if (argc < 2 || argc > 3) return;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') return;
  const commands::CommandTable* table = &front_rows();
  const auto* entry = table->find(argv[1]);
  bool usage_row = false;
  if (!entry) {
    table = &usage_rows();
    entry = table->find(argv[1]);
    usage_row = entry && needs_storage_and_usage(*entry);
  }
  if (!entry) {
    table = &project_rows();
    entry = table->find(argv[1]);
    if (!entry || !entry->without_setup) return;
  }
  const bool storage_row = usage_row || (table == &front_rows() && needs_only_storage(*entry));
  if (!storage_row && !entry->without_setup) return;
  // Arguments that are not an object are refused here as the whole program
  // refuses them, without starting it.
  auto given = invoke::command_line_args(argc, argv);
  if (!given) std::_Exit(2);
  Json args = std::move(*given);
  if (!storage_row && names_a_host(args)) return;
  // Standard error carries the row's error text; log records reach it only
  // when asked for with BRINVEL_LOG (as in the whole program).
  if (!env::present("BRINVEL_LOG")) log::set_stderr_level(log::Level::Error);
  std::shared_ptr<platform::AppState> storage;
  std::string wal_path;
  if (storage_row) {
    // The default instance: its directory is the data directory itself.
    auto data_dir = platform::app_data_dir();
    if (!data_dir) return;
    auto opened = platform::open_app_database(*data_dir, platform::StorageOptions{.app_data_dir = *data_dir, .one_call = true});
    if (!opened.ok()) return;
    storage = std::move(opened).value();
    wal_path = storage->db_path + "-wal";
  }

  ::signal(SIGPIPE, SIG_IGN);
  int code = 0;
  {
    shell::HeadlessApp app;
    if (storage) app.state().manage(std::move(storage));
    if (usage_row) {
      app.state().manage(std::make_shared<usage::UsageStats>());
      // The trim threshold set in main also stops glibc from raising the size
      // above which a block is mapped on its own: each transcript's read
      // buffer (256 KiB) was then mapped, faulted in page by page and
      // unmapped again, a thousand times in a count, at five times the cost
      // of the count itself. They come from the kept heap instead.
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
    std::string url = std::string(context::kAppOrigin) + "/index.html";
    code = invoke::answer_once(*table, *entry, std::move(args), app, {"main", "main", url, true});
    std::cout.flush();
    // With its write-ahead log empty, closing the database would fold back
    // nothing and only unmap the log's shared index (an unmapping waits for
    // every processor to drop the mapping: 0.5-2 ms on a loaded machine);
    // the process's end releases the file's locks and mappings all the same.
    if (!wal_path.empty() && log_is_empty(wal_path)) std::_Exit(code);
  }
  // The database closed with the application above: when no other program
  // has it open, its write-ahead log is folded back and emptied. Left
  // behind, the next process to open it alone would read the whole log again
  // to rebuild its index, and the log grows with every call that writes.
  std::_Exit(code);
}

int run_whole_program(char** argv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "brinvel-invoke: cannot find its own file: " << ec.message() << "\n";
    return 1;
  }
  auto whole = (self.parent_path() / "brinvel-invoke-full").string();
  ::execv(whole.c_str(), argv);
  std::cerr << "brinvel-invoke: cannot start " << whole << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A search's threads free a file's hits as soon as they are written,
  // and a thread's heap given back to the system then was faulted in again
  // for the next file's; a one-off call keeps what it freed until it ends.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Nothing here reads SQLite's memory statistics, and keeping them takes a
  // lock on every allocation of the library (thousands in a schema read).
  // Set before SQLite starts, which it does at the first open.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  answer_here(argc, argv);
  return run_whole_program(argv);
}
