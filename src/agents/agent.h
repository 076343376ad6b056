#pragma once
// One descriptor per agent: everything the workbench knows about an agent
// that is not one feature's own business. Who it is (id, name), which program
// runs it and how it is installed, where its directory is (the variable that
// moves it, the rule for a blank value, its default below the home folder, the
// same lookup as an expression a remote shell expands, an extra instance's
// directory), the launch flags that skip its approvals, the options of its
// launch that take a value, the form of its session ids, what switches a line
// typed into it out of plain prompting, and how it answers one prompt headless. A list of agents is a walk over kAll; a feature asks the
// descriptor (or keeps a table keyed by the id for data that is its own).
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

namespace brinvel::agents {

// How an agent's location variable counts as set.
// A blank value names no directory: the agents' own shell expressions
// (${VAR:-default}) read it the same way.
enum class HomeRule {
  NonBlank,         // set and not blank; the value as written
  NonBlankTrimmed,  // set and not blank; the value trimmed
};

// How the agent's program answers one prompt headless and read-only: the
// arguments before the prompt (the prompt is the last argument), whether its
// standard output is stream-JSON events (else plain text), and whether it may
// read a file the prompt names (else what it needs goes into the prompt).
struct OneShot {
  std::span<const std::string_view> args;
  bool stream_json = true;
  bool reads_files = true;
};

// Read-only everywhere: the agents keep their own approvals and sandboxes, so
// a prompt that asks for anything but reading cannot make them act.
inline constexpr std::string_view kClaudeStyleOneShotArgs[] = {
    "--allowedTools", "Read", "-p", "--verbose", "--output-format", "stream-json", "--permission-mode", "default"};
inline constexpr std::string_view kCodexOneShotArgs[] = {"exec", "--skip-git-repo-check", "--sandbox", "read-only"};
inline constexpr std::string_view kPromptFlagOneShotArgs[] = {"-p"};
inline constexpr OneShot kClaudeOneShot{kClaudeStyleOneShotArgs, true, true};
inline constexpr OneShot kCodexOneShot{kCodexOneShotArgs, false, true};
inline constexpr OneShot kPromptFlagOneShot{kPromptFlagOneShotArgs, true, true};
// Its headless mode has no file reading: the prompt carries the text.
inline constexpr OneShot kPromptFlagTextOneShot{kPromptFlagOneShotArgs, false, false};

// What a value placed in an agent's launch arguments names.
enum class ValueKind { Model, Session, Prompt };

// One place of an agent's launch arguments that takes a value: the option it
// follows, or none for a value that stands alone (a positional word). A value
// reaches an agent's arguments only through one of its declared slots
// (agents/argv.h).
struct ValueSlot {
  ValueKind kind;
  std::string_view option;
};

// How an agent writes its session ids; a resume id of another form is refused
// before it reaches the agent's arguments.
enum class IdForm {
  Uuid,         // 8-4-4-4-12 hexadecimal digits
  OpenCode,     // "ses_" followed by letters and digits
  Word,         // a letter or digit, then letters, digits, ".", "_", ":" or "-"
};

// Claude Code, Codex, Gemini, OpenCode and their kin read a line that starts
// with "!" as a shell command and one that starts with "/" as one of their
// commands (a custom command may run shell lines of its own).
inline constexpr std::string_view kShellAndCommandPrefixes[] = {"!", "/"};

struct Agent {
  std::string_view id;            // the tool id rows use
  std::string_view display_name;  // how the interface names it
  std::string_view executable;    // the program's name on PATH
  std::string_view install_hint;  // the command that installs it
  // The npm package it is installed from; empty when its own script installs it.
  std::string_view npm_package;
  // The variable that moves its directory; none when nothing moves it.
  const char* home_var = nullptr;
  HomeRule rule = HomeRule::NonBlank;
  std::string_view default_home;  // below the user's home when the variable does not count
  std::string_view remote_home;   // the same lookup as an expression the remote shell expands
  // Its files below the remote home that hold a secret (a key, a login): on a
  // host, whatever writes one of them leaves it 0600, whatever its mode was
  // (the host's file writer matches agents::host_secret_file_pattern). A "*"
  // matches as the shell's does.
  std::span<const std::string_view> host_secret_files;
  // What the variable names for an extra instance, below the user's home;
  // "{n}" stands for the instance's number. Empty when nothing moves it.
  std::string_view instance_home;
  // The launch flag that starts it without asking for approvals; empty when
  // it has none the workbench passes.
  std::string_view approval_bypass_flag;
  // It also takes "-y" for the same.
  bool short_yes_bypass = false;
  // The launch flag that lets a session started with its approvals switch to
  // skipping them later; empty when it has none.
  std::string_view approval_bypass_later_flag;
  // How it answers one prompt; none when Claude Code answers in its place.
  const OneShot* one_shot = nullptr;
  // The options of its launch that take a value; nothing else takes one.
  std::span<const ValueSlot> value_slots;
  // Its parser reads "--name=value" as the value of the long option, whatever
  // the value says: a value is written that way. Else a value that starts
  // with "-" is refused, since the agent could read it as an option.
  bool joined_values = false;
  IdForm session_ids = IdForm::Word;
  // What, at the start of a prompt typed into it, switches it into a shell or
  // command mode; a prompt the program types never starts with one.
  std::span<const std::string_view> mode_prefixes = kShellAndCommandPrefixes;
  // It trims its input (every blank and line break a JavaScript trim drops)
  // before it looks for a mode prefix, so a blank put before one does not
  // hold: the prefix gets a mark the trim keeps instead.
  bool trims_input = false;
};

inline constexpr ValueSlot kClaudeSlots[] = {
    {ValueKind::Model, "--model"}, {ValueKind::Session, "--resume"}, {ValueKind::Prompt, ""}};
// "codex resume <id>": the id stands alone after the subcommand.
inline constexpr ValueSlot kCodexSlots[] = {
    {ValueKind::Model, "--model"}, {ValueKind::Session, ""}, {ValueKind::Prompt, ""}};
inline constexpr ValueSlot kGrokSlots[] = {{ValueKind::Model, "-m"}, {ValueKind::Session, "-r"}};
inline constexpr ValueSlot kKimiSlots[] = {
    {ValueKind::Model, "-m"}, {ValueKind::Session, "--session"}, {ValueKind::Prompt, "-p"}};
inline constexpr ValueSlot kCodeBuddySlots[] = {
    {ValueKind::Model, "--model"}, {ValueKind::Session, "--resume"}, {ValueKind::Prompt, ""}};
// "--session-id" names a new session, "--session" one to resume.
inline constexpr ValueSlot kPiSlots[] = {{ValueKind::Model, "--model"},
                                         {ValueKind::Session, "--session-id"},
                                         {ValueKind::Session, "--session"},
                                         {ValueKind::Prompt, ""}};
// It resumes the directory's latest session and takes no id.
inline constexpr ValueSlot kGeminiSlots[] = {{ValueKind::Model, "--model"}};
inline constexpr ValueSlot kAntigravitySlots[] = {{ValueKind::Model, "--model"}, {ValueKind::Session, "--conversation"}};
inline constexpr ValueSlot kOpenCodeSlots[] = {
    {ValueKind::Model, "--model"}, {ValueKind::Session, "--session"}, {ValueKind::Prompt, "--prompt"}};

inline constexpr std::string_view kClaudeHostSecrets[] = {"settings.json", ".credentials.json"};
inline constexpr std::string_view kCodexHostSecrets[] = {"auth.json"};
inline constexpr std::string_view kKimiHostSecrets[] = {"credentials/*.json"};
inline constexpr Agent kClaude{
    .id = "claude-code",
    .display_name = "Claude Code",
    .executable = "claude",
    .install_hint = "npm install -g @anthropic-ai/claude-code",
    .npm_package = "@anthropic-ai/claude-code",
    .home_var = "CLAUDE_CONFIG_DIR",
    .rule = HomeRule::NonBlank,
    .default_home = ".claude",
    .remote_home = "${CLAUDE_CONFIG_DIR:-$HOME/.claude}",
    .host_secret_files = kClaudeHostSecrets,
    .instance_home = ".claude-instance-{n}",
    .approval_bypass_flag = "--dangerously-skip-permissions",
    .approval_bypass_later_flag = "--allow-dangerously-skip-permissions",
    .one_shot = &kClaudeOneShot,
    .value_slots = kClaudeSlots,
    .joined_values = true,
    .session_ids = IdForm::Uuid,
};
inline constexpr Agent kCodex{
    .id = "codex",
    .display_name = "Codex",
    .executable = "codex",
    .install_hint = "npm install -g @openai/codex",
    .npm_package = "@openai/codex",
    .home_var = "CODEX_HOME",
    .rule = HomeRule::NonBlank,
    .default_home = ".codex",
    .remote_home = "${CODEX_HOME:-$HOME/.codex}",
    .host_secret_files = kCodexHostSecrets,
    .instance_home = ".codex-instance-{n}",
    .approval_bypass_flag = "--dangerously-bypass-approvals-and-sandbox",
    .one_shot = &kCodexOneShot,
    .value_slots = kCodexSlots,
    .joined_values = true,
    .session_ids = IdForm::Uuid,
};
inline constexpr Agent kGrok{
    .id = "grok",
    .display_name = "Grok",
    .executable = "grok",
    .install_hint = "irm https://grok-cli.vendor.invalid/cli/install.ps1 | iex",
    .home_var = "GROK_HOME",
    .rule = HomeRule::NonBlankTrimmed,
    .default_home = ".grok",
    .remote_home = "${GROK_HOME:-$HOME/.grok}",
    .instance_home = ".grok-instance-{n}",
    .approval_bypass_flag = "--always-approve",
    .one_shot = &kPromptFlagOneShot,
    .value_slots = kGrokSlots,
};
inline constexpr Agent kKimiCode{
    .id = "kimi-code",
    .display_name = "Kimi Code",
    .executable = "kimi",
    .install_hint = "npm install -g @moonshot-ai/kimi-code",
    .npm_package = "@moonshot-ai/kimi-code",
    .home_var = "KIMI_CODE_HOME",
    .rule = HomeRule::NonBlankTrimmed,
    .default_home = ".kimi-code",
    .remote_home = "${KIMI_CODE_HOME:-$HOME/.kimi-code}",
    .host_secret_files = kKimiHostSecrets,
    .instance_home = ".kimi-code-instance-{n}",
    .approval_bypass_flag = "--yolo",
    .short_yes_bypass = true,
    .one_shot = &kPromptFlagOneShot,
    .value_slots = kKimiSlots,
};
inline constexpr Agent kCodeBuddy{
    .id = "codebuddy",
    .display_name = "CodeBuddy",
    .executable = "codebuddy",
    .install_hint = "npm install -g @tencent-ai/codebuddy-code",
    .npm_package = "@tencent-ai/codebuddy-code",
    .home_var = "CODEBUDDY_CONFIG_DIR",
    .rule = HomeRule::NonBlank,
    .default_home = ".codebuddy",
    .remote_home = "${CODEBUDDY_CONFIG_DIR:-$HOME/.codebuddy}",
    .instance_home = ".codebuddy-instance-{n}",
    .approval_bypass_flag = "-y",
    .short_yes_bypass = true,
    .one_shot = &kPromptFlagOneShot,
    .value_slots = kCodeBuddySlots,
};
inline constexpr Agent kPi{
    .id = "pi",
    .display_name = "Pi",
    .executable = "pi",
    .install_hint = "npm install -g @earendil-works/pi-coding-agent",
    .npm_package = "@earendil-works/pi-coding-agent",
    .home_var = "PI_CODING_AGENT_DIR",
    .rule = HomeRule::NonBlank,
    .default_home = ".pi/agent",
    .remote_home = "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}",
    .instance_home = ".pi-instance-{n}/agent",
    .one_shot = &kPromptFlagOneShot,
    .value_slots = kPiSlots,
};
inline constexpr Agent kGemini{
    .id = "gemini",
    .display_name = "Gemini",
    .executable = "gemini",
    .install_hint = "npm install -g @google/gemini-cli",
    .npm_package = "@google/gemini-cli",
    .home_var = "GEMINI_HOME",
    .rule = HomeRule::NonBlank,
    .default_home = ".gemini",
    .remote_home = "${GEMINI_HOME:-$HOME/.gemini}",
    .instance_home = ".gemini-instance-{n}",
    .approval_bypass_flag = "--yolo",
    .short_yes_bypass = true,
    .one_shot = &kPromptFlagTextOneShot,
    .value_slots = kGeminiSlots,
    .trims_input = true,
};
// Its files sit in the Gemini folder of the home, whatever GEMINI_HOME says.
inline constexpr Agent kAntigravity{
    .id = "antigravity",
    .display_name = "Antigravity",
    .executable = "agy",
    .install_hint = "irm https://antigravity-cli.vendor.invalid/cli/install.ps1 | iex",
    .default_home = ".gemini/antigravity-cli",
    .remote_home = "$HOME/.gemini/antigravity-cli",
    .value_slots = kAntigravitySlots,
};
// OpenCode's variable names the data folder that holds "opencode".
inline constexpr Agent kOpenCodeData{
    .id = "opencode",
    .display_name = "OpenCode",
    .executable = "opencode",
    .install_hint = "npm install -g opencode-ai",
    .npm_package = "opencode-ai",
    .home_var = "XDG_DATA_HOME",
    .rule = HomeRule::NonBlank,
    .default_home = ".local/share",
    .remote_home = "${XDG_DATA_HOME:-$HOME/.local/share}",
    .instance_home = ".local/share/opencode-instance-{n}",
    .value_slots = kOpenCodeSlots,
    .joined_values = true,
    .session_ids = IdForm::OpenCode,
};

// The agent a row, a request or a view that names none belongs to.
inline constexpr const Agent& kDefaultAgent = kClaude;

// Every agent, in the order the interface lists them.
inline constexpr const Agent* kAll[] = {&kClaude, &kCodex, &kGrok,   &kKimiCode,    &kCodeBuddy,
                                        &kPi,     &kGemini, &kAntigravity, &kOpenCodeData};

namespace detail {
constexpr std::size_t count_moved_homes() {
  std::size_t n = 0;
  for (const Agent* a : kAll)
    if (a->home_var) ++n;
  return n;
}
}  // namespace detail

// Every agent whose directory a variable moves, in one list: an extra
// instance sets them all and a terminal inherits them all.
inline constexpr auto kAgentHomes = [] {
  struct Homes {
    const Agent* items[detail::count_moved_homes()];
    constexpr const Agent* const* begin() const { return items; }
    constexpr const Agent* const* end() const { return items + std::size(items); }
    constexpr std::size_t size() const { return std::size(items); }
  } out{};
  std::size_t i = 0;
  for (const Agent* a : kAll)
    if (a->home_var) out.items[i++] = a;
  return out;
}();

// The descriptor of the agent with this id; none for an id no agent has.
constexpr const Agent* find(std::string_view id) {
  for (const Agent* a : kAll)
    if (a->id == id) return a;
  return nullptr;
}

// Its position in kAll, or the number of agents for an unknown id (after every agent).
constexpr std::size_t order_of(std::string_view id) {
  std::size_t i = 0;
  for (; i < std::size(kAll); ++i)
    if (kAll[i]->id == id) break;
  return i;
}

}  // namespace brinvel::agents
