#include "bin/invoke_once.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "base/runtime.h"

namespace brinvel::invoke {

int print_reply(const commands::Reply& reply) {
  int code = 0;
  switch (reply.type) {
    case commands::Reply::Type::Json: std::cout << reply.body << "\n"; break;
    case commands::Reply::Type::Bytes:
      std::cout.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
      break;
    case commands::Reply::Type::Error:
      std::cerr << reply.body << "\n";
      code = 1;
      break;
  }
  std::cout.flush();
  return code;
}

// A reply streamed into a pipe (tens of megabytes of search hits) waits on
// its reader whenever the pipe is full; a pipe of the default 64 KiB fills
// with every piece, so the writer and the reader take turns instead of
// running side by side. The pipe is made as large as the system lets a
// user make it (1 MiB by default), once, at the first piece.
void widen_stdout_pipe() {
  struct stat st {};
  if (::fstat(1, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  (void)::fcntl(1, F_SETPIPE_SZ, 1 << 20);
}

bool write_stream_piece(std::string_view piece) {
  static const bool widened = (widen_stdout_pipe(), true);
  (void)widened;
  return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
}

int answer_once(const commands::CommandTable& table, const commands::CommandEntry& entry, Json args,
                shell::AppHandle& app, const commands::Caller& caller) {
  commands::Invocation inv;
  inv.command = entry.name;
  inv.args = std::move(args);
  inv.caller = caller;
  inv.stream_out = write_stream_piece;
  std::optional<commands::Reply> answer;
  inv.respond = [&answer](commands::Reply r) { answer = std::move(r); };
  commands::Env env{app, Runtime::global(), &table};
  auto reply = commands::run_entry_guarded(entry, inv, env);
  if (reply.deferred) {
    std::cerr << "brinvel-invoke: " << entry.name << " answers later, which a row without start-up cannot\n";
    return 1;
  }
  commands::deliver_reply(entry, std::move(reply), inv);
  return print_reply(*answer);
}

std::optional<Json> command_line_args(int argc, char** argv) {
  if (argc < 3) return Json::object();
  auto parsed = parse_json(argv[2]);
  if (!parsed.ok()) {
    print_failure(stderr, "brinvel-invoke: the arguments are not valid JSON: ", parsed.error().text());
    return std::nullopt;
  }
  // `[]`, `1` or `null` is not "no arguments": refused here as in --script.
  if (!parsed->is_object()) {
    std::cerr << "brinvel-invoke: the arguments must be a JSON object, got " << json_detail::describe(*parsed)
              << "\n";
    return std::nullopt;
  }
  return std::move(parsed).value();
}

}  // namespace brinvel::invoke
