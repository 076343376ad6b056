#pragma once
// The command dispatcher: runs the rows of one command table (module/
// command_table.h) in the three ways a body runs (inline, task, blocking)
// and hands their replies to the caller.
#include "module/command_table.h"

namespace brinvel::commands {

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, shell::AppHandle& app, Runtime& runtime)
      : table_(table), env_{app, runtime, &table} {}

  // true when a command of the table took the invocation (its reply has been
  // sent, or will be sent by its task); false when no command has the name.
  bool dispatch(Invocation&& inv);

 private:
  const CommandTable& table_;
  Env env_;
};

// Runs an entry's body, catching what it throws so that no failure goes unreported.
Reply run_entry_guarded(const CommandEntry& entry, Invocation& inv, Env& env);

// Hands a body's reply to the invocation: now, later (Deferred), or written
// as it is produced (Streamed) to `inv.stream_out`, else gathered whole.
void deliver_reply(const CommandEntry& entry, Reply reply, Invocation& inv);

}  // namespace brinvel::commands
