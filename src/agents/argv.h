#pragma once
// The one way a word reaches an agent's launch arguments. A word the program
// writes itself is a literal of the source (Flag cannot be made from anything
// else); a value from anywhere else (a model name, a session id from a row, a
// prompt) goes through one of the slots the agent's descriptor declares, and
// is written so that the agent cannot read it as an option: "--name=value"
// where the agent's parser takes that form, else a value that starts with "-"
// is refused. A session id must have the agent's id form, and a prompt is
// written as typed_prompt makes it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "base/result.h"

namespace brinvel::agents {

class Flag {
 public:
  template <std::size_t N>
  consteval Flag(const char (&text)[N]) : text_(text, N - 1) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Argv {
 public:
  explicit Argv(const Agent& agent) : agent_(agent) {}
  const Agent& agent() const { return agent_; }

  Argv& flag(Flag word);
  // The value of `option`, one of the agent's slots of that kind; a blank
  // value writes nothing.
  Argv& value(ValueKind kind, Flag option, std::string_view value);
  // A value that stands alone, in the agent's slot of that kind without an option.
  Argv& value(ValueKind kind, std::string_view value);
  // Further options a caller asks for, one word each: only the agent's
  // declared launch options (agents/launch_options.h) pass, each written as
  // the declaration spells it and its value as any value is (a session id of
  // the agent's form, "--name=value" where the agent reads that form); any
  // other word is refused by name.
  Argv& options(std::span<const std::string> words);
  // The words, or the first refusal met.
  Result<std::vector<std::string>> finish() &&;

 private:
  friend Status<> value_fits(const Agent& agent, ValueKind kind, std::string_view value);
  Argv& place(ValueKind kind, std::string_view option, std::string_view value);

  const Agent& agent_;
  std::vector<std::string> words_;
  std::optional<AppError> refused_;
};

// Whether the agent's first slot of that kind would take `value` (the
// builder's own refusal otherwise): for a check before a launch is asked for.
// An agent without such a slot takes nothing, and nothing is refused.
Status<> value_fits(const Agent& agent, ValueKind kind, std::string_view value);

// The first of `words` that the agent's declared launch options do not take
// (a word no option of theirs, an option without its value, a value that
// could read as an option, a session id of another form, a configuration
// key not declared), if any; the options the builder's `options` takes.
std::optional<std::string> refused_launch_word(const Agent& agent, std::span<const std::string> words);

// Whether `id` has the agent's session id form.
bool session_id_fits(const Agent& agent, std::string_view id);

// A prompt as the program types it into the agent (or places it in its
// arguments): one that starts with a prefix the agent reads as a shell or
// command mode gets a blank in front, which each of them takes as plain text;
// so does each later line, and no key but a line break is typed (a control
// character could erase that blank or end a paste early; an invisible one,
// which the agent strips, would make it hold the input back at Enter).
std::string typed_prompt(const Agent& agent, std::string_view prompt);
// The same for an agent named by its id (the default agent's for an id no agent has).
std::string typed_prompt(std::string_view agent_id, std::string_view prompt);

}  // namespace brinvel::agents
