// libFuzzer target for the reading of what a host printed: the environment
// probe's output (start-file noise included) gives a report with one tool
// record per probed name, a PATH of absolute pieces below the length cap,
// and versions that start with a digit; tmux's session list gives only the
// program's own names, trimmed.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ssh/probe_output.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = {"node", "npm", "git", "claude"};
  auto r = ssh::parse_probe_output(text, names);
  if (r.report.tools.size() != names.size()) std::abort();
  const auto& path = r.report.resolvedPath;
  if (path.empty() || path.size() > 8191 || path[0] != '/') std::abort();
  for (const auto& t : r.report.tools) {
    if (t.installed != t.path.has_value()) std::abort();
    if (t.version && (t.version->empty() || t.version->size() > 40 || !std::isdigit(static_cast<unsigned char>((*t.version)[0]))))
      std::abort();
  }
  (void)ssh::extract_version(text);
  for (bool legacy : {true, false}) {
    for (const auto& name : ssh::parse_tmux_session_names(text, legacy)) {
      if ((legacy && name.rfind("orvane-", 0) != 0) || name.empty() || name.find('\n') != std::string::npos) std::abort();
      if (std::isspace(static_cast<unsigned char>(name.back()))) std::abort();
    }
  }
  return 0;
}
