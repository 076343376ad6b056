/*
 * Decides whether a stored rule answers an approval request of Codex, and words the answer.
 * approval_command_text turns a request into a command and a directory in normalized form,
 * select_rule picks the best of the rules from load_rules by way of rule_matches, and
 * approval_response_payload builds the reply in the shape the request's method expects. The
 * matching half is pure text work without state; the database functions each take the connection
 * lock for their own statements. Matching leans towards refusal: a command that cannot be read
 * plainly gets no rule.
 */
#include "codex_app_server/rules.h"

#include <cctype>

#include "base/text.h"
#include "database/record_row.h"

namespace brinvel::codex_app_server {

namespace {
// The column list comes from the record type, so the query follows the struct that reads its rows.
// The tail is pasted in as it is: pass fixed text and bind values through placeholders.
std::string select_rules(const char* tail) {
  return "SELECT " + db::record_column_list<CodexApprovalRule>() + " FROM codex_approval_rules " + tail;
}

// Unicode white space as UTF-8 sequences, for splitting words.
std::size_t space_len(const std::string& s, std::size_t i) {
  // Returns the byte length of the white space starting at i, or 0 if there is none, so that words
  // can skip a multi-byte space whole.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static const char* const wide[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
                                     "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
                                     "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                     "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const char* w : wide) {
    std::string_view sv(w);
    if (s.compare(i, sv.size(), sv) == 0) return sv.size();
  }
  return 0;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    if (auto n = space_len(s, i)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += n;
    } else {
      cur += s[i++];
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The words of a command line as a POSIX shell reads its quotes and
// backslashes; nullopt when a quote is left open.
std::optional<std::vector<std::string>> shell_words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    // Set before the quotes are looked at, so that '' yields an empty word instead of vanishing.
    in_word = true;
    if (c == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      // Quoted text is added to the current word rather than ending it: a'b c'd is the single word
      // "ab cd".
      cur += s.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        // Inside double quotes a backslash is dropped only before these five characters; in "\d"
        // it stays as text.
        if (s[j] == '\\' && j + 1 < s.size() && std::string_view("$`\"\\\n").find(s[j + 1]) != std::string_view::npos)
          ++j;
        cur += s[j];
      }
      if (j >= s.size()) return std::nullopt;
      i = j;
    } else if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
    } else {
      cur += c;
    }
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

// The script of "bash -lc '<script>'" (sh, zsh, dash too): the shell, its
// switches, the last holding 'c', and the script as the last word.
std::optional<std::string> wrapped_script(const std::vector<std::string>& argv) {
  // The shortest form is a shell, one switch and the script. The loop below leaves out the last
  // word, since that is the script itself.
  if (argv.size() < 3) return std::nullopt;
  auto slash = argv[0].rfind('/');
  std::string base = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  if (base != "bash" && base != "sh" && base != "zsh" && base != "dash") return std::nullopt;
  // Switches are letters only ("-lc"): anything else may be the shell's
  // next command, not a switch.
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i].size() < 2 || argv[i][0] != '-') return std::nullopt;
    for (std::size_t k = 1; k < argv[i].size(); ++k)
      if (!std::isalpha(static_cast<unsigned char>(argv[i][k]))) return std::nullopt;
  }
  // The switch right before the script must hold the 'c': "bash -l -c x" passes, "bash -c -l x"
  // does not.
  if (argv[argv.size() - 2].find('c') == std::string::npos) return std::nullopt;
  return argv.back();
}

// Codex sends each command through a login shell and also lists the commands
// the script runs ("commandActions", "parsedCmd" in the older request). When
// that list holds exactly one command, rules see the script itself, so a rule
// for "git status" answers "/bin/bash -lc 'git status'"; a chained script
// still has its chaining after any prefix and is refused by rule_matches.
std::optional<std::string> unwrapped(const std::vector<std::string>& argv, const Json& params, const char* list,
                                     const char* member) {
  // The list only serves as evidence that the script is a single command; the text returned comes
  // from argv, not from the list.
  auto actions = params.find(list);
  if (actions == params.end() || !actions->is_array() || actions->size() != 1) return std::nullopt;
  const Json& one = actions->front();
  if (!one.is_object() || !one.contains(member) || !(*one.find(member)).is_string()) return std::nullopt;
  return wrapped_script(argv);
}
}  // namespace

std::string rule_decision_name(RuleDecision d) {
  switch (d) {
    case RuleDecision::Allow: return "allow";
    case RuleDecision::AllowForSession: return "allowForSession";
    case RuleDecision::Deny: return "deny";
    case RuleDecision::Cancel: return "cancel";
  }
  return "allow";
}

Result<RuleDecision> parse_rule_decision(const std::string& text) {
  if (text == "allow") return RuleDecision::Allow;
  if (text == "allowForSession") return RuleDecision::AllowForSession;
  if (text == "deny") return RuleDecision::Deny;
  if (text == "cancel") return RuleDecision::Cancel;
  return err("unknown variant `" + text + "`, expected one of `allow`, `allowForSession`, `deny`, `cancel`");
}

// Accepts a decision as plain text or as an object whose single key is the name; the value under
// that key is not looked at.
Result<RuleDecision> decode_rule_decision(const Json& v) {
  if (v.is_string()) return parse_rule_decision(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) return err("invalid value: map with a single key");
    return parse_rule_decision(v.begin().key());
  }
  return err("invalid type: " + json_detail::describe(v) + ", expected string or map");
}

// "git  status\n\n ls " becomes "git status\nls". The rule's prefix and the command both go
// through here, which is what lets rule_matches compare them byte by byte.
std::string shell_join_words(const std::string& text) {
  // A line break ends a command, as ";" does: it stays (one for a run of
  // lines, none at either end) so that a prefix never answers the command on
  // the next line. Other white space becomes one space.
  std::string out;
  bool line_break = false;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    for (auto& w : words(text.substr(start, end == std::string::npos ? std::string::npos : end - start))) {
      // The separator is written only once another word follows, so breaks at the start or end
      // leave no trace and several in a row leave one.
      if (!out.empty()) out += line_break ? '\n' : ' ';
      line_break = false;
      out += w;
    }
    if (end == std::string::npos) break;
    line_break = true;
    start = end + 1;
  }
  return out;
}

std::string normalize_rule_path(const std::string& text) {
  std::string t(text::trim(text));
  std::string out;
  for (char c : t) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  // The roots "/" and "C:/" keep their slash, since without it they would name something else.
  while (out.size() > 1 && out.back() == '/' && !(out.size() >= 2 && out.compare(out.size() - 2, 2, ":/") == 0))
    out.pop_back();
  return out;
}

// Quotes are not considered, so the ';' in git commit -m 'a;b' counts too. That refuses some plain
// commands, which then get no rule. A '$' alone is accepted; only "$(" counts.
bool has_shell_chaining(const std::string& command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ';' || c == '&' || c == '|' || c == '`' || c == '>' || c == '<' || c == '\n') return true;
    if (c == '$' && i + 1 < command.size() && command[i + 1] == '(') return true;
  }
  return false;
}

// True for a prefix that names only the wrapper, such as "/bin/bash -lc" or "sudo". A rule with
// that prefix would answer nearly whatever runs through the wrapper, so select_rule skips it.
// "bash build.sh" is false, as it names what runs.
bool is_shell_wrapper_prefix(const std::string& prefix) {
  auto w = words(prefix);
  if (w.empty()) return false;
  auto base = w[0].substr(w[0].rfind('/') == std::string::npos ? 0 : w[0].rfind('/') + 1);
  static const char* const shells[] = {"bash", "sh", "zsh", "dash", "fish", "ksh", "env", "sudo", "xargs", "eval"};
  bool shell = false;
  for (auto* s : shells) shell = shell || base == s;
  if (!shell) return false;
  // The wrapper alone, or with its own switches only ("bash -lc", "sh -c").
  for (std::size_t i = 1; i < w.size(); ++i)
    if (w[i].empty() || w[i][0] != '-') return false;
  return true;
}

// The command and cwd must already be normalized, as approval_command_text returns them; only the
// rule's side is normalized here.
bool rule_matches(const std::string& command, const std::string& cwd, const CodexApprovalRule& rule) {
  if (!rule.enabled) return false;
  auto p = shell_join_words(rule.commandPrefix);
  // An empty prefix would fit every command, so it matches none.
  if (p.empty()) return false;
  auto w = normalize_rule_path(rule.cwd);
  if (!w.empty() && w != cwd) {
    // The added slash keeps the rule to whole directory names: "/a/b" covers "/a/b/c" but not
    // "/a/bc". The root already ends in one.
    auto b = w.back() == '/' ? w : w + "/";
    if (!(cwd.size() > b.size() && cwd.compare(0, b.size(), b) == 0)) return false;
  }
  if (command == p) return true;
  // The space demands a whole word: "git status" matches "git status -s" but not "git statusx". A
  // line break after the prefix fails here as well.
  if (!(command.size() > p.size() && command.compare(0, p.size(), p) == 0 && command[p.size()] == ' ')) return false;
  // What follows the prefix must be plain arguments: a chained, piped or
  // redirected command is not the command the rule was made for.
  return !has_shell_chaining(command.substr(p.size()));
}

std::optional<CodexApprovalRule> select_rule(const std::vector<CodexApprovalRule>& rules, const std::string& command,
                                             const std::string& cwd) {
  std::optional<CodexApprovalRule> best;
  for (const auto& r : rules) {
    // Rules with an unknown decision are passed over, so the decision of the rule returned can be
    // parsed.
    if (!parse_rule_decision(r.decision).ok()) continue;
    if (is_shell_wrapper_prefix(r.commandPrefix)) continue;
    if (!rule_matches(command, cwd, r)) continue;
    // The longest prefix wins, then the longest directory, then the later rule in the list. For
    // "git status -s", a rule for "git status" beats one for "git", whatever their directories.
    // Lengths are those of the stored texts.
    if (!best || r.commandPrefix.size() > best->commandPrefix.size() ||
        (r.commandPrefix.size() == best->commandPrefix.size() && r.cwd.size() >= best->cwd.size()))
      best = r;
  }
  return best;
}

Result<std::vector<CodexApprovalRule>> load_rules(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // Disabled rules are loaded too; rule_matches leaves them out. The fixed order makes the choice
  // between equally long rules repeatable.
  TRY_ASSIGN(auto st, guard->prepare(select_rules("ORDER BY command_prefix ASC, cwd ASC")));
  return db::read_records<CodexApprovalRule>(st);
}

Status<> record_rule_hit(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // An id that no longer exists changes no row and is not an error.
  TRY(guard->execute(
      "UPDATE codex_approval_rules SET hit_count = hit_count + 1, last_hit_at = datetime('now', 'localtime') "
      "WHERE id = ?1",
      id));
  return ok_unit();
}

Result<bool> delete_rule(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("DELETE FROM codex_approval_rules WHERE id = ?1", id));
  return n > 0;
}

Result<bool> set_rule_enabled(const db::Database& db, std::int64_t id, bool enabled) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("UPDATE codex_approval_rules SET enabled = ?2, updated_at = datetime('now', "
                                    "'localtime') WHERE id = ?1",
                                    id, static_cast<std::int64_t>(enabled ? 1 : 0)));
  // SQLite counts the rows matched, even when the value stays the same, so false means that no
  // rule has this id.
  return n > 0;
}

Result<CodexApprovalRule> upsert_rule(const db::Database& db, const std::string& prefix, const std::string& cwd,
                                      const std::string& decision, const std::string& sample) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // The conflict clause needs a unique index on command_prefix and cwd. Saving an existing pair
  // again replaces its decision and sample and switches the rule back on, but leaves its hit
  // count. The texts are stored as given; rule_matches normalizes them when it compares.
  TRY(guard->execute(
      "INSERT INTO codex_approval_rules (command_prefix, cwd, decision, sample, enabled) VALUES (?1, ?2, ?3, ?4, 1) "
      "ON CONFLICT(command_prefix, cwd) DO UPDATE SET decision = excluded.decision, sample = excluded.sample, "
      "enabled = 1, updated_at = datetime('now', 'localtime')",
      prefix, cwd, decision, sample));
  // Read back under the same guard, because the caller needs the id and the columns that the
  // database fills in.
  TRY_ASSIGN(auto st, guard->prepare(select_rules("WHERE command_prefix = ?1 AND cwd = ?2")));
  TRY(st.bind_all(prefix, cwd));
  TRY_ASSIGN(auto row, db::read_first_record<CodexApprovalRule>(st));
  if (!row) return err("审批规则写入后读不回来");
  return std::move(*row);
}

// Groups the request methods by the form of answer they take. nullopt means the method is no
// approval, and approval_response_payload then gives no answer either.
std::optional<std::string> approval_kind(const std::string& method) {
  if (method == "applyPatchApproval" || method == "execCommandApproval") return "reviewDecision";
  if (method == "item/commandExecution/requestApproval") return "commandExecutionDecision";
  if (method == "item/fileChange/requestApproval") return "fileChangeDecision";
  if (method == "item/permissions/requestApproval") return "permissionsGrant";
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> approval_command_text(const std::string& method,
                                                                         const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto c = params.find("command");
  if (c == params.end()) return std::nullopt;
  std::string command;
  if (method == "execCommandApproval") {
    if (!c->is_array()) return std::nullopt;
    std::vector<std::string> argv;
    for (const auto& e : *c)
      if (e.is_string()) {
        argv.push_back(e.get<std::string>());
        command += (command.empty() ? "" : " ") + argv.back();
      }
    // Without a single listed command the joined words stand, shell and switches included. Then a
    // rule for "git status" does not match, because the text begins with the shell.
    if (auto script = unwrapped(argv, params, "parsedCmd", "cmd")) command = *script;
  } else if (method == "item/commandExecution/requestApproval") {
    if (!c->is_string()) return std::nullopt;
    command = c->get<std::string>();
    // The split serves only to find the wrapper. If a quote is left open or there is no wrapper,
    // the text is used as it came.
    if (auto argv = shell_words(command))
      if (auto script = unwrapped(*argv, params, "commandActions", "command")) command = *script;
  } else {
    // File changes and permission requests have no command to compare, so no rule applies to them.
    return std::nullopt;
  }
  command = shell_join_words(command);
  if (command.empty()) return std::nullopt;
  std::string cwd;
  // A missing cwd becomes empty: a rule bound to a directory then fails, while one without a
  // directory can still match.
  if (auto d = params.find("cwd"); d != params.end() && d->is_string()) cwd = d->get<std::string>();
  return std::make_pair(command, normalize_rule_path(cwd));
}

std::optional<Json> approval_response_payload(const std::string& method, RuleDecision decision, const Json& params,
                                              const std::optional<std::string>& rejection) {
  auto kind = approval_kind(method);
  if (!kind) return std::nullopt;
  if (*kind == "reviewDecision") {
    switch (decision) {
      case RuleDecision::Allow: return Json{{"decision", "approved"}};
      case RuleDecision::AllowForSession: return Json{{"decision", "approved_for_session"}};
      case RuleDecision::Deny: {
        // A blank reason is replaced by a default text. Only this older form carries a reason; the
        // answers below leave it out.
        std::string r = rejection && !text::trim(*rejection).empty() ? *rejection : "用户在聊天模式中拒绝了这次请求";
        return Json{{"decision", Json{{"denied", Json{{"rejection", r}}}}}};
      }
      case RuleDecision::Cancel: return Json{{"decision", "abort"}};
    }
  }
  if (*kind == "commandExecutionDecision" || *kind == "fileChangeDecision") {
    switch (decision) {
      case RuleDecision::Allow: return Json{{"decision", "accept"}};
      case RuleDecision::AllowForSession: return Json{{"decision", "acceptForSession"}};
      case RuleDecision::Deny: return Json{{"decision", "decline"}};
      case RuleDecision::Cancel: return Json{{"decision", "cancel"}};
    }
  }
  // Only permission requests get this far. The grant repeats what was asked for and no more: a
  // request with "network" set and "fileSystem" null is granted "network" alone, and members under
  // other names are not copied.
  Json granted = Json::object();
  if (params.is_object()) {
    if (auto p = params.find("permissions"); p != params.end() && p->is_object()) {
      for (const char* k : {"network", "fileSystem"})
        if (auto m = p->find(k); m != p->end() && !m->is_null()) granted[k] = *m;
    }
  }
  switch (decision) {
    case RuleDecision::Allow: return Json{{"permissions", granted}, {"scope", "turn"}};
    case RuleDecision::AllowForSession: return Json{{"permissions", granted}, {"scope", "session"}};
    // This form has no word for refusal, so Deny and Cancel both answer with an empty grant.
    default: return Json{{"permissions", Json::object()}, {"scope", "turn"}};
  }
}

}  // namespace brinvel::codex_app_server
