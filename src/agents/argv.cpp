#include "agents/argv.h"

#include "agents/launch_options.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace brinvel::agents {

namespace {

bool blank(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool uuid_form(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !hex(id[i])) return false;
  }
  return true;
}

// Long enough for every agent's ids; a longer word is no id of theirs.
constexpr std::size_t kLongestId = 200;

// The invisible characters (Unicode's format characters: zero-width spaces
// and joiners, the byte order mark, direction marks and isolates, the tag
// characters). An agent that strips them from an input stops to have it
// reviewed instead of sending it, and a prefix behind one is no longer first.
constexpr std::pair<char32_t, char32_t> kFormatCharacters[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool format_character(char32_t cp) {
  return std::any_of(std::begin(kFormatCharacters), std::end(kFormatCharacters),
                     [&](const auto& range) { return cp >= range.first && cp <= range.second; });
}

// The code point of the UTF-8 sequence at `at` and its length; none for a
// byte that starts no whole sequence.
std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  const std::size_t n = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || at + n > s.size()) return std::nullopt;
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair{cp, n};
}

// One declared option a caller asked for, with its value where it takes one.
struct GivenOption {
  const LaunchOption* option;
  std::string_view value;
};

// The caller's words read as the agent's declared options, or the first word
// refused.
std::optional<std::string> read_options(const Agent& agent, std::span<const std::string> words,
                                        std::vector<GivenOption>& out) {
  const LaunchOptions allowed = launch_options_of(agent.id);
  const auto& options = allowed.options;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A long option may carry its value after "=".
    const auto eq = word.starts_with("--") ? word.find('=') : std::string::npos;
    const std::string_view name = std::string_view(word).substr(0, eq);
    const auto option = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.name == name; });
    if (option == options.end()) return word;
    if (!option->value) {
      if (eq != std::string::npos) return word;
      out.push_back({&*option, {}});
      continue;
    }
    std::string_view value;
    if (eq != std::string::npos) value = std::string_view(word).substr(eq + 1);
    else if (i + 1 < words.size()) value = words[++i];
    else return word;
    // A value that reads as an option could be taken as one.
    if (value.empty()) return word;
    if (value.front() == '-') return std::string(value);
    if (option->session && !session_id_fits(agent, value)) return std::string(value);
    if (option->config) {
      const std::string_view key = value.substr(0, value.find('='));
      if (value.find('=') == std::string_view::npos ||
          std::find(allowed.config_keys.begin(), allowed.config_keys.end(), key) == allowed.config_keys.end())
        return std::string(value);
    }
    out.push_back({&*option, value});
  }
  return std::nullopt;
}

// What a JavaScript trim drops from the ends of a text: the blanks (U+0020,
// the no-break spaces and the other space separators), the tab, the vertical
// tab, the form feed, the byte order mark and the line terminators.
bool trimmed_by_javascript(char32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Braille's blank pattern: it shows as a blank, yet it is a symbol, neither a
// space a trim drops nor an invisible character an agent strips.
constexpr std::string_view kTrimProofMark = "\u2800";

// For an agent that trims its input before it looks for a mode prefix: the
// mark goes before a prefix that the trim would bring to the start.
void mark_prefix_after_trim(const Agent& agent, std::string& typed) {
  std::size_t at = 0;
  while (at < typed.size()) {
    const auto c = static_cast<unsigned char>(typed[at]);
    if (c < 0x80) {
      if (!trimmed_by_javascript(c)) break;
      ++at;
      continue;
    }
    const auto cp = code_point_at(typed, at);
    if (!cp || !trimmed_by_javascript(cp->first)) break;
    at += cp->second;
  }
  const std::string_view rest = std::string_view(typed).substr(at);
  if (std::any_of(agent.mode_prefixes.begin(), agent.mode_prefixes.end(),
                  [&](std::string_view prefix) { return rest.starts_with(prefix); }))
    typed.insert(at, kTrimProofMark);
}

}  // namespace

std::optional<std::string> refused_launch_word(const Agent& agent, std::span<const std::string> words) {
  std::vector<GivenOption> given;
  return read_options(agent, words, given);
}

bool session_id_fits(const Agent& agent, std::string_view id) {
  switch (agent.session_ids) {
    case IdForm::Uuid:
      return uuid_form(id);
    case IdForm::OpenCode:
      return id.size() > 4 && id.size() <= kLongestId && id.starts_with("ses_") &&
             std::all_of(id.begin() + 4, id.end(), alnum);
    case IdForm::Word:
      return !id.empty() && id.size() <= kLongestId && alnum(id.front()) &&
             std::all_of(id.begin(), id.end(), [](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
  }
  return false;
}

// Typed into a terminal, a control character is a key, not text: a
// backspace or a line kill erases the blank put before a prefix, a carriage
// return submits what came before and starts a new input whose first
// character is read afresh, a tab completes, and an escape ends a bracketed
// paste early. A prompt keeps of them only its line breaks (as "\n", the
// line and paragraph separators too); a tab becomes a blank; an invisible
// character is dropped (the agent would hold the input back for review at
// Enter); and every line, not just the first, that starts with a mode prefix
// gets the blank, for an agent that takes "\n" as Enter.
std::string typed_prompt(const Agent& agent, std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size() + 1);
  bool line_start = true;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    const auto c = static_cast<unsigned char>(prompt[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < prompt.size() && prompt[i + 1] == '\n') ++i;
      out += '\n';
      line_start = true;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) continue;
    // The C1 controls (U+0080..U+009F, an 8-bit escape among them).
    if (c == 0xc2 && i + 1 < prompt.size() && static_cast<unsigned char>(prompt[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(prompt[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    if (auto cp = c >= 0xc0 ? code_point_at(prompt, i) : std::nullopt) {
      // The line and paragraph separators end a line like a line break does.
      if (cp->first == 0x2028 || cp->first == 0x2029) {
        out += '\n';
        line_start = true;
        i += cp->second - 1;
        continue;
      }
      if (format_character(cp->first)) {
        i += cp->second - 1;
        continue;
      }
    }
    if (line_start) {
      const std::string_view rest = prompt.substr(i);
      if (std::any_of(agent.mode_prefixes.begin(), agent.mode_prefixes.end(),
                      [&](std::string_view prefix) { return rest.starts_with(prefix); }))
        out += ' ';
      line_start = false;
    }
    out += c == '\t' ? ' ' : static_cast<char>(c);
  }
  if (agent.trims_input) mark_prefix_after_trim(agent, out);
  return out;
}

std::string typed_prompt(std::string_view agent_id, std::string_view prompt) {
  const Agent* a = find(agent_id);
  return typed_prompt(a ? *a : kDefaultAgent, prompt);
}

Argv& Argv::flag(Flag word) {
  words_.emplace_back(word.text());
  return *this;
}

Argv& Argv::value(ValueKind kind, Flag option, std::string_view v) { return place(kind, option.text(), v); }

Argv& Argv::value(ValueKind kind, std::string_view v) { return place(kind, {}, v); }

Argv& Argv::options(std::span<const std::string> words) {
  if (refused_) return *this;
  std::vector<GivenOption> given;
  if (auto word = read_options(agent_, words, given)) {
    refused_ = AppError::invalid_input("启动参数「" + *word + "」不在 " + std::string(agent_.display_name) +
                                       " 可直接传的参数里（模型、推理强度之类），未启动");
    return *this;
  }
  for (const auto& [option, value] : given) {
    const std::string name(option->name);
    if (!option->value) words_.push_back(name);
    else if (agent_.joined_values && name.starts_with("--")) words_.push_back(name + "=" + std::string(value));
    else {
      words_.push_back(name);
      words_.emplace_back(value);
    }
  }
  return *this;
}

Argv& Argv::place(ValueKind kind, std::string_view option, std::string_view v) {
  if (refused_ || blank(v)) return *this;
  const std::string agent(agent_.display_name);
  const auto& slots = agent_.value_slots;
  if (std::none_of(slots.begin(), slots.end(), [&](const ValueSlot& s) { return s.kind == kind && s.option == option; })) {
    refused_ = option.empty() ? AppError::invalid_input(agent + " 的启动参数里没有独立取值的位置")
                              : AppError::invalid_input(agent + " 的启动参数里没有这个取值位置: " + std::string(option));
    return *this;
  }
  if (kind == ValueKind::Session && !session_id_fits(agent_, v)) {
    refused_ = AppError::invalid_input("会话 id「" + std::string(v) + "」不是 " + agent + " 的会话 id 格式，未启动");
    return *this;
  }
  const std::string text = kind == ValueKind::Prompt ? typed_prompt(agent_, v) : std::string(v);
  if (!option.empty() && agent_.joined_values && option.starts_with("--")) {
    words_.push_back(std::string(option) + "=" + text);
    return *this;
  }
  // Written apart, a value that starts with "-" could be read as an option of its own.
  if (text.starts_with("-")) {
    refused_ = AppError::invalid_input("启动参数的取值「" + text + "」以 - 开头，" + agent + " 会把它当成选项，未启动");
    return *this;
  }
  if (!option.empty()) words_.emplace_back(option);
  words_.push_back(text);
  return *this;
}

Status<> value_fits(const Agent& agent, ValueKind kind, std::string_view value) {
  const auto& slots = agent.value_slots;
  auto slot = std::find_if(slots.begin(), slots.end(), [&](const ValueSlot& s) { return s.kind == kind; });
  if (slot == slots.end()) return ok_unit();
  Argv probe(agent);
  probe.place(kind, slot->option, value);
  if (probe.refused_) return std::move(*probe.refused_);
  return ok_unit();
}

Result<std::vector<std::string>> Argv::finish() && {
  if (refused_) return std::move(*refused_);
  return std::move(words_);
}

}  // namespace brinvel::agents
