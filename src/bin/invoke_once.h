#pragma once
// One call answered on the calling thread, without the program's start-up:
// what brinvel-invoke does for a row that needs nothing of it, and what its
// front does for a row that needs only the database. The reply is printed as
// brinvel-invoke prints every reply.
#include <optional>
#include <string>

#include "base/json.h"
#include "commands/dispatcher.h"
#include "shell/app_handle.h"

namespace brinvel::invoke {

// Writes a reply: JSON text and a line feed or raw bytes on standard output,
// an error's text on standard error. Returns the exit code (0, or 1 for an error).
int print_reply(const commands::Reply& reply);

// Writes a streamed reply's pieces to standard output as they come; false
// once the reader went away (a closed pipe), which stops the producer.
bool write_stream_piece(std::string_view piece);

// The arguments given on the command line: absent is "no arguments" (an
// empty object); anything but a JSON object is refused on standard error
// and answered with the usage exit code, 2, before any row runs.
std::optional<Json> command_line_args(int argc, char** argv);

// Runs `entry` of `table` with `args` against `app` and its managed state,
// prints the reply and returns the exit code. A row that would answer later
// cannot be answered this way: that is an error (exit 1).
int answer_once(const commands::CommandTable& table, const commands::CommandEntry& entry, Json args,
                shell::AppHandle& app, const commands::Caller& caller);

}  // namespace brinvel::invoke
