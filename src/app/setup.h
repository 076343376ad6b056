#pragma once
// The start-up steps that commands need, shared by the desktop program and
// the command-line runner: the managed state every command may ask for.
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/app_handle.h"

namespace brinvel::app {

struct SetupOptions {
  // --instance=N; none is the default instance.
  std::optional<std::uint32_t> instance;
  // Without windows or tray (the command-line runner).
  bool headless = false;
};

// Parses "--instance N" and "--instance=N"; a value that does not parse is ignored.
std::optional<std::uint32_t> parse_instance_arg(int argc, char** argv);

Status<std::string> setup_core(shell::AppHandle& app, const SetupOptions& options);

}  // namespace brinvel::app
