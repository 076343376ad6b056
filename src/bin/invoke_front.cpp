// brinvel-invoke, the program scripts and the interface's tools call: a
// one-off call of a row that needs only the database (its declaration asks
// for no managed state but the storage) is answered here, by a process that
// loads only what the database needs. Every other form — any other row,
// --script, --events, --list-commands, an instance, another window — is the
// whole program's: it runs as brinvel-invoke-full beside this file (usage
// in bin/invoke.cpp), in this same process, with the same arguments.
// The whole program loads some sixty shared libraries (network, keyring,
// archives, terminals); starting them costs a database call several times
// what the call itself does.
#include <signal.h>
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
#include "commands/modules.h"
#include "commands/session_library.h"
#include "context/permissions.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "shell/headless/headless_app.h"

using namespace brinvel;

namespace {

// The rows of the local storage and of the session list: those of their
// rows whose declaration needs the storage alone are answered here.
const commands::CommandTable& storage_rows() {
  static const auto* table = [] {
    auto* t = new commands::CommandTable;
    commands::register_database_commands(*t);
    commands::register_session_commands(*t);
    return t;
  }();
  return *table;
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

// Ends the process when the call was answered here; returns when the whole
// program must answer it (it then also gives every error the call can have).
void answer_from_storage(int argc, char** argv) {
  if (argc < 2 || argc > 3) return;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') return;
  const auto* entry = storage_rows().find(argv[1]);
  if (!entry || !needs_only_storage(*entry)) return;
  Json args = Json::object();
  if (argc == 3) {
    auto parsed = parse_json(argv[2]);
    if (!parsed.ok()) return;
    args = std::move(parsed).value();
  }
  // Standard error carries the row's error text; log records reach it only
  // when asked for with BRINVEL_LOG (as in the whole program).
  if (!env::present("BRINVEL_LOG")) log::set_stderr_level(log::Level::Error);
  // The default instance: its directory is the data directory itself.
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return;
  auto storage = platform::open_app_database(*data_dir, platform::StorageOptions{.app_data_dir = *data_dir, .one_call = true});
  if (!storage.ok()) return;

  ::signal(SIGPIPE, SIG_IGN);
  int code = 0;
  {
    shell::HeadlessApp app;
    app.state().manage(std::move(storage).value());
    std::string url = std::string(context::kAppOrigin) + "/index.html";
    code = invoke::answer_once(storage_rows(), *entry, std::move(args), app, {"main", "main", url, true});
    std::cout.flush();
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
  answer_from_storage(argc, argv);
  return run_whole_program(argv);
}
