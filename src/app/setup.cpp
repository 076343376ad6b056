/*
 * Reads the instance number from the command line and puts the state that commands need into the
 * application handle: diagnostics first, then the opened database, then the providers. A missing
 * data directory or a failed open returns early, before the providers are set up.
 */
#include "app/setup.h"

#include <charconv>
#include <memory>

#include "app/app_state.h"
#include "app/lifecycle.h"
#include "app/paths.h"
#include "providers/setup.h"

namespace brinvel::app {

std::optional<std::uint32_t> parse_instance_arg(int argc, char** argv) {
  auto parse = [](std::string_view v) -> std::optional<std::uint32_t> {
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be a number that fits 32 bits: "3" passes, while "3x", "-1",
    // "4294967296" and an empty text give none.
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
  };
  std::optional<std::uint32_t> out;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--instance" && i + 1 < argc) {
      // The last value that parses wins: "--instance 2 --instance=x" yields 2. The argument after
      // "--instance" is consumed even when it does not parse.
      if (auto n = parse(argv[i + 1])) out = n;
      ++i;
    } else if (a.substr(0, 11) == "--instance=") {
      if (auto n = parse(a.substr(11))) out = n;
    }
  }
  return out;
}

Status<std::string> setup_core(shell::AppHandle& app, const SetupOptions& options) {
  app.state().manage(std::make_shared<DiagState>());
  // The default instance; the choice of an extra instance comes before this.
  auto data_dir = app_data_dir();
  if (!data_dir) return err("无法获取应用数据目录");
  TRY_ASSIGN(auto state, open_app_database(*data_dir));
  app.state().manage(std::move(state));
  providers::setup_providers(app, !options.headless);
  return ok_unit();
}

}  // namespace brinvel::app
