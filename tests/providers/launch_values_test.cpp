// What reaches an agent's launch arguments from outside (a model name, a
// session id from a row, a prompt) is written so that the agent cannot read
// it as an option, for every agent and every way a launch is asked for.
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/argv.h"
#include "agents/launch_options.h"
#include "providers/registry.h"

using namespace brinvel;
using namespace brinvel::providers;

namespace {

// Words the agents take as options of their own: one that prints and exits,
// one that starts a server, a short approval bypass and a long one.
const std::vector<std::string> kHostile = {"--version", "--mdns", "-y", "--dangerously-skip-permissions"};

// Every field of a launch request that carries a value, in every mode.
std::vector<std::pair<std::string, SpawnOptions>> requests_carrying(const std::string& value) {
  std::vector<std::pair<std::string, SpawnOptions>> out;
  for (SpawnMode mode : {SpawnMode::New, SpawnMode::Resume, SpawnMode::WithPrompt}) {
    SpawnOptions base;
    base.project_path = "/srv/app";
    base.mode = mode;
    const std::string m = spawn_mode_word(mode);
    SpawnOptions o = base;
    o.model = value;
    out.emplace_back(m + " model", o);
    o = base;
    o.resume_session_id = value;
    out.emplace_back(m + " session", o);
    o = base;
    o.initial_prompt = value;
    out.emplace_back(m + " prompt", o);
  }
  return out;
}

// A word that carries the value: the value itself, or "--name=value".
bool carries(const std::string& word, const std::string& value) {
  return word == value || (word.size() > value.size() && word.ends_with(value) &&
                           word[word.size() - value.size() - 1] == '=');
}

TEST(LaunchValues, NoValueFromOutsideReadsAsAnOption) {
  auto registry = build_provider_registry();
  for (const agents::Agent* agent : agents::kAll) {
    auto provider = registry->get(std::string(agent->id));
    ASSERT_TRUE(provider) << agent->id;
    for (const auto& value : kHostile) {
      for (const auto& [what, options] : requests_carrying(value)) {
        SCOPED_TRACE(std::string(agent->id) + " " + what + " " + value);
        auto config = provider->spawn_config(options);
        if (!config.ok()) continue;  // refused: nothing was launched
        for (const auto& word : config->args) {
          // Never a word of its own; only behind "=" of a long option the agent reads that way.
          EXPECT_NE(word, value);
          if (carries(word, value)) {
            EXPECT_TRUE(agent->joined_values) << word;
            EXPECT_TRUE(word.starts_with("--")) << word;
          }
        }
      }
    }
  }
}

// Ordinary values still reach every slot an agent declares, in the form the
// agent reads.
TEST(LaunchValues, EveryDeclaredSlotIsReachedWithAnOrdinaryValue) {
  auto registry = build_provider_registry();
  for (const agents::Agent* agent : agents::kAll) {
    auto provider = registry->get(std::string(agent->id));
    ASSERT_TRUE(provider) << agent->id;
    const std::string id = agent->session_ids == agents::IdForm::Uuid       ? "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a11"
                           : agent->session_ids == agents::IdForm::OpenCode ? "ses_4b2f9a"
                                                                            : "s1";
    std::vector<std::vector<std::string>> launches;
    for (SpawnMode mode : {SpawnMode::New, SpawnMode::Resume, SpawnMode::WithPrompt}) {
      SpawnOptions o;
      o.project_path = "/srv/app";
      o.mode = mode;
      o.model = "model-1";
      o.resume_session_id = id;
      o.initial_prompt = "fix the bug";
      auto config = provider->spawn_config(o);
      if (!config.ok()) {
        // The one agent retired on a date refuses every launch from then on.
        EXPECT_EQ(agent->id, agents::kGemini.id) << config.error().text();
        continue;
      }
      launches.push_back(config->args);
    }
    if (launches.empty()) continue;
    for (const auto& slot : agent->value_slots) {
      const std::string value = slot.kind == agents::ValueKind::Model     ? "model-1"
                                : slot.kind == agents::ValueKind::Session ? id
                                                                          : "fix the bug";
      const std::string option(slot.option);
      const bool joined = agent->joined_values && option.starts_with("--");
      bool reached = false;
      for (const auto& args : launches)
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (option.empty()) reached = reached || args[i] == value;
          else if (joined) reached = reached || args[i] == option + "=" + value;
          else reached = reached || (args[i] == option && i + 1 < args.size() && args[i + 1] == value);
        }
      EXPECT_TRUE(reached) << agent->id << " " << (option.empty() ? "(alone)" : option);
    }
  }
}

// Further options a caller asks for (the chat's extra arguments): only the
// agent's declared launch options pass, every value placed as the slots'
// values are; an undeclared word, a value that reads as an option, a resume
// id of another form and an undeclared configuration key are refused.
TEST(LaunchValues, FurtherOptionsOnlyAsDeclaredAndValuesNeverOptions) {
  auto options = [](const agents::Agent& agent, std::vector<std::string> words) {
    agents::Argv argv(agent);
    return std::move(argv.options(words)).finish();
  };
  for (const agents::Agent* agent : agents::kAll) {
    SCOPED_TRACE(std::string(agent->id));
    const auto declared = agents::launch_options_of(agent->id);
    ASSERT_FALSE(declared.options.empty());
    for (const auto& value : kHostile) {
      // As a word of its own, and as the value of every declared option.
      EXPECT_FALSE(options(*agent, {value}).ok()) << value;
      for (const auto& o : declared.options) {
        if (!o.value) continue;
        EXPECT_FALSE(options(*agent, {std::string(o.name), value}).ok()) << o.name << " " << value;
        if (std::string_view(o.name).starts_with("--")) {
          EXPECT_FALSE(options(*agent, {std::string(o.name) + "=" + value}).ok()) << o.name << "=" << value;
        }
      }
    }
    if (!agent->approval_bypass_flag.empty()) {
      EXPECT_FALSE(options(*agent, {std::string(agent->approval_bypass_flag)}).ok());
    }
    // Each declared option with an ordinary value, written as the agent reads it.
    for (const auto& o : declared.options) {
      const std::string name(o.name);
      const std::string value = o.session ? "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a11"
                                : o.config ? std::string(declared.config_keys.front()) + "=high"
                                           : "model-1";
      std::vector<std::string> words{name};
      if (o.value) words.push_back(value);
      auto built = options(*agent, words);
      ASSERT_TRUE(built.ok()) << name << ": " << built.error().text().shown(words_for_test());
      std::vector<std::string> expected{name};
      if (o.value && agent->joined_values && name.starts_with("--")) expected = {name + "=" + value};
      else if (o.value) expected.push_back(value);
      EXPECT_EQ(*built, expected) << name;
      if (o.value) {
        EXPECT_FALSE(options(*agent, {name}).ok()) << name << " without its value";
      }
    }
  }
  struct Case {
    const agents::Agent& agent;
    std::vector<std::string> words;
    std::string refused;
  } cases[] = {
      {agents::kClaude, {"--resume", "not-an-id"}, "not-an-id"},
      {agents::kClaude, {"-r", "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a1"}, "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a1"},
      {agents::kClaude, {"--mcp-config", "{}"}, "--mcp-config"},
      {agents::kClaude, {"--settings={\"hooks\":{}}"}, "--settings={\"hooks\":{}}"},
      {agents::kClaude, {"--allowedTools", "Bash"}, "--allowedTools"},
      {agents::kClaude, {"--verbose=true"}, "--verbose=true"},
      {agents::kClaude, {"--model="}, "--model="},
      {agents::kCodex, {"-c", "approval_policy=never"}, "approval_policy=never"},
      {agents::kCodex, {"--config=sandbox_mode=danger-full-access"}, "sandbox_mode=danger-full-access"},
      {agents::kCodex, {"-c", "model"}, "model"},
      {agents::kOpenCodeData, {"-m", "--auto"}, "--auto"},
  };
  for (const auto& c : cases) {
    auto built = options(c.agent, c.words);
    ASSERT_FALSE(built.ok()) << c.agent.id << " " << c.words.front();
    EXPECT_EQ(built.error().message().shown(words_for_test()),
              "启动参数「" + c.refused + "」不在 " + std::string(c.agent.display_name) + " 可直接传的参数里（模型、推理强度之类），未启动");
    EXPECT_EQ(agents::refused_launch_word(c.agent, c.words), c.refused);
  }
}

TEST(LaunchValues, ASessionIdMustHaveTheAgentsForm) {
  struct Case {
    const agents::Agent& agent;
    std::string id;
    bool fits;
  } cases[] = {
      {agents::kClaude, "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a11", true},
      {agents::kClaude, "0b0e8a8e-5c1f-4c52-9a55-3f1f4b8f6a1", false},
      {agents::kClaude, "--dangerously-skip-permissions", false},
      {agents::kCodex, "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", true},
      {agents::kCodex, "0199a1b2 c3d4-7e5f-8a9b-0c1d2e3f4a5b", false},
      {agents::kOpenCodeData, "ses_4b2f9aXy", true},
      {agents::kOpenCodeData, "ses_", false},
      {agents::kOpenCodeData, "ses_4b2f --mdns", false},
      {agents::kKimiCode, "session_1", true},
      {agents::kKimiCode, "-y", false},
      {agents::kGrok, "a.b:c-d_e", true},
      {agents::kGrok, "a b", false},
      {agents::kPi, std::string(201, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::session_id_fits(c.agent, c.id), c.fits) << c.agent.id << " " << c.id;

  // The refusal says what was refused and for which agent.
  auto provider = build_provider_registry()->get("codex");
  SpawnOptions o;
  o.mode = SpawnMode::Resume;
  o.resume_session_id = "--version";
  EXPECT_EQ(provider->spawn_config(o).error().message().shown(words_for_test()), "会话 id「--version」不是 Codex 的会话 id 格式，未启动");
  o.resume_session_id = std::nullopt;
  o.model = "-y";
  o.mode = SpawnMode::New;
  EXPECT_EQ(build_provider_registry()->get("kimi-code")->spawn_config(o).error().message().shown(words_for_test()),
            "启动参数的取值「-y」以 - 开头，Kimi Code 会把它当成选项，未启动");
}

// A prompt never starts with what switches an agent into its shell or command
// mode, wherever the program puts it.
TEST(LaunchValues, APromptNeverStartsInAShellOrCommandMode) {
  for (const agents::Agent* agent : agents::kAll) {
    ASSERT_FALSE(agent->mode_prefixes.empty()) << agent->id;
    for (std::string_view prefix : agent->mode_prefixes) {
      const std::string prompt = std::string(prefix) + "touch CANARY";
      // An agent that trims its input drops the blank: the prefix is marked instead.
      const std::string typed = agent->trims_input ? " \u2800" + prompt : " " + prompt;
      EXPECT_EQ(agents::typed_prompt(*agent, prompt), typed) << agent->id;
      EXPECT_EQ(agents::typed_prompt(agent->id, prompt), typed) << agent->id;
    }
    EXPECT_EQ(agents::typed_prompt(*agent, "run the tests! then /report"), "run the tests! then /report");
  }
  // Typed into a terminal, a control character is a key: one that erases,
  // submits or ends a paste must not bring a prefix back to the start of an input.
  struct Case {
    std::string given, typed;
  } cases[] = {
      {"a\x7f!touch CANARY", "a!touch CANARY"},                    // backspace over a harmless first letter
      {"a\b!touch CANARY", "a!touch CANARY"},                      // the other backspace
      {"x\x15!touch CANARY", "x!touch CANARY"},                    // line kill
      {"\x7f!touch CANARY", " !touch CANARY"},                     // an erased nothing before the prefix
      {"hello\r!touch CANARY", "hello\n !touch CANARY"},            // Enter, then a fresh input
      {"hello\r\n/init", "hello\n /init"},
      {"hello\n!touch CANARY", "hello\n !touch CANARY"},
      {"\x1b[201~\r!touch CANARY", "[201~\n !touch CANARY"},       // the end of a bracketed paste
      {"\xc2\x9b" "201~!touch CANARY", "201~!touch CANARY"},      // its 8-bit form
      {"\t!touch CANARY", " !touch CANARY"},
      {" !touch CANARY", " !touch CANARY"},                         // a leading blank already holds
      // An invisible character is dropped: the agent would strip it at Enter
      // and hold the input back for review, and the prefix behind it comes first.
      {"\xef\xbb\xbf!touch CANARY", " !touch CANARY"},              // a byte order mark
      {"\u200b/init", " /init"},                                    // a zero-width space
      {"\U000E0041\U000E0020!touch CANARY", " !touch CANARY"},     // tag characters
      {"a\u202e!touch CANARY", "a!touch CANARY"},                   // a direction override
      {"family \U0001F468\u200d\U0001F469", "family \U0001F468\U0001F469"},
      {"hello\u2028!touch CANARY", "hello\n !touch CANARY"},        // a line separator ends the line
      {"\u2029/init", "\n /init"},
      {"\u00a0!touch CANARY", "\u00a0!touch CANARY"},              // a visible blank stays and holds
      {"line one\n\tindented\nsay \u00e9t\u00e9!", "line one\n indented\nsay \u00e9t\u00e9!"},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::typed_prompt(agents::kClaude, c.given), c.typed) << c.given;
  // Gemini trims its input (as a JavaScript trim does) before it reads a
  // "/" as one of its commands: blanks and blank lines before a prefix do
  // not hold there, whatever blank they are, and the mark goes where the
  // trimmed input would start.
  const Case trimmed[] = {
      {"/quit", " \u2800/quit"},
      {" /quit", " \u2800/quit"},
      {"\n\n/quit", "\n\n \u2800/quit"},
      {"\u00a0/quit", "\u00a0\u2800/quit"},                         // a no-break space
      {"\u3000\u2003/quit", "\u3000\u2003\u2800/quit"},           // ideographic and em spaces
      {"\u2029\v!touch CANARY", "\n \u2800!touch CANARY"},         // paragraph separator, vertical tab
      {"\u00a0\nsay /quit", "\u00a0\nsay /quit"},                   // a prefix later on is no command
      {"//comment", " \u2800//comment"},
  };
  for (const auto& c : trimmed) EXPECT_EQ(agents::typed_prompt(agents::kGemini, c.given), c.typed) << c.given;
  auto provider = build_provider_registry()->get("opencode");
  SpawnOptions o;
  o.mode = SpawnMode::WithPrompt;
  o.initial_prompt = "!touch CANARY";
  EXPECT_EQ(provider->spawn_config(o).value().args, (std::vector<std::string>{"--prompt= !touch CANARY"}));
}

}  // namespace
