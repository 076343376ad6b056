// libFuzzer target for what Codex's app-server prints on its pipe: the bytes
// are cut into lines as they arrive (in reads of any size), each line is
// classified as JSON-RPC, and an approval request is put to the approval
// rules as the service does. Besides no fault: a line never exceeds the cap,
// every answer to an approval is one the protocol has, and a rule answers a
// command only when nothing in what the agent asked to run (the command
// line, every argument) chains, pipes, substitutes or redirects (";", "&",
// "|", "`", ">", "<", "$(" or a line break), since the rules here are plain
// prefixes without any of those.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_rpc.h"
#include "base/line_splitter.h"
#include "codex_app_server/rules.h"

using namespace brinvel;
using namespace brinvel::codex_app_server;

namespace {

constexpr std::size_t kCap = 4096;

// Every text of the request's command that the agent runs.
std::string raw_command(const Json& params) {
  std::string raw;
  if (!params.is_object()) return raw;
  auto c = params.find("command");
  if (c == params.end()) return raw;
  if (c->is_string()) return c->get<std::string>();
  if (c->is_array())
    for (const auto& e : *c)
      if (e.is_string()) raw += e.get<std::string>() + " ";
  return raw;
}

bool chains(const std::string& s) {
  return s.find_first_of(";&|`><\n") != std::string::npos || s.find("$(") != std::string::npos;
}

void approval(const json_rpc::InboundMessage& m) {
  const auto kind = approval_kind(m.method);
  for (auto d : {RuleDecision::Allow, RuleDecision::AllowForSession, RuleDecision::Deny, RuleDecision::Cancel}) {
    auto answer = approval_response_payload(m.method, d, m.params, std::nullopt);
    if (answer.has_value() != kind.has_value()) std::abort();
    if (answer && !answer->is_object()) std::abort();
  }
  auto cmd = approval_command_text(m.method, m.params);
  if (!cmd) return;
  std::vector<CodexApprovalRule> rules(3);
  rules[0].commandPrefix = "git status";
  rules[0].decision = "allow";
  rules[1].commandPrefix = "ls";
  rules[1].cwd = "/work";
  rules[1].decision = "allowForSession";
  rules[2].commandPrefix = "bash -lc";
  rules[2].decision = "allow";
  auto rule = select_rule(rules, cmd->first, cmd->second);
  if (!rule) return;
  if (rule->commandPrefix == "bash -lc" || chains(raw_command(m.params))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  text::LineSplitter split("fuzz", "codex", kCap);
  std::vector<std::string> lines;
  // Reads of varied sizes, as a pipe hands them over.
  for (std::size_t step = 1; !in.empty(); step = step * 3 % 61 + 1) {
    const auto piece = in.substr(0, step);
    in.remove_prefix(piece.size());
    for (auto& l : split.push(piece)) lines.push_back(std::move(l));
  }
  if (auto last = split.finish()) lines.push_back(std::move(*last));
  for (const auto& line : lines) {
    if (line.empty() || line.size() > kCap || line.find('\n') != std::string::npos) std::abort();
    auto m = json_rpc::classify_line(line);
    using K = json_rpc::InboundMessage::Kind;
    if (m.kind == K::Response && m.result.has_value() == m.error.has_value()) std::abort();
    if (m.kind == K::ServerRequest) approval(m);
  }
  return 0;
}
