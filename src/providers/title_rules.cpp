/*
 * Finds a short title for a session in the logs of several agents, and cuts snippets for search
 * hits. The line parsers take one line at a time, ignore what they cannot use, and either return a
 * finding or fill optionals that the caller owns. Lines must be fed in file order, since the first
 * value found for a field is the one that stays. A closing step then chooses among the findings,
 * in general preferring a stated title or summary to the first user message.
 */
#include "providers/title_rules.h"

#include <re2/re2.h>

#include <array>

#include "base/casefold.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace {

// The result is a view into `s`, so it lives no longer than that text. A "\r" left by a Windows
// line end is removed.
std::string_view first_line_of(std::string_view s) {
  auto nl = s.find('\n');
  auto l = nl == std::string_view::npos ? s : s.substr(0, nl);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// Unlike first_line_of this passes over blank lines: for "\n  hi \n" it gives "hi", where
// first_line_of gives an empty text.
std::optional<std::string> first_nonblank_line_trimmed(std::string_view s) {
  for (auto line : text::split(s, '\n')) {
    auto t = text::trim(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Empty parts keep their separators: "a", "" and "b" joined with one space have two spaces between
// them.
std::string join_title_words(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// The limit counts characters, not bytes, and includes the dots: a text of exactly kPreviewChars
// characters stays whole, and one character more cuts it to kPreviewChars - 3 plus "...".
std::string truncate_preview(std::string_view t) {
  if (char_count(t) <= kPreviewChars) return std::string(t);
  return std::string(take_chars(t, kPreviewChars - 3)) + "...";
}

std::optional<std::string> pick_summary_title(const Json& value, std::optional<std::string> fallback) {
  static const std::array<const char*, 5> keys = {"generated_title", "generatedTitle", "title", "session_summary",
                                                  "summary"};
  std::optional<std::string> candidate;
  // The first key with a non-blank text ends the search; later keys are not looked at, even if
  // theirs would pass the check below.
  for (const char* k : keys) {
    if (auto* s = str_member(value, k)) {
      auto t = text::trim(*s);
      if (!t.empty()) {
        candidate = truncate_preview(t);
        break;
      }
    }
  }
  // A candidate that passes contains_cjk wins outright. Otherwise the fallback wins if it passes,
  // and when neither does the candidate stays. With the candidate "Fix login" and the fallback
  // "修复登录", the fallback is returned, at its full length.
  if (candidate && claude::contains_cjk(*candidate)) return candidate;
  if (!fallback) return candidate;
  if (!candidate) return fallback;
  return claude::contains_cjk(*fallback) ? fallback : candidate;
}

std::optional<std::string> first_message_preview(const Json& chat) {
  if (!chat.is_object()) return std::nullopt;
  auto msgs = chat.find("messages");
  if (msgs == chat.end() || !msgs->is_array()) return std::nullopt;
  for (const auto& m : *msgs) {
    auto* type = str_member(m, "type");
    auto* content = str_member(m, "content");
    if (!type || *type != "user" || !content) continue;
    // Only the first line of a message is tried. If it is blank, the search moves on to the next
    // user message, not to the next line.
    auto line = text::trim(first_line_of(*content));
    if (!line.empty()) return truncate_preview(line);
  }
  return std::nullopt;
}

std::optional<std::string> acp_user_message_text(std::string_view lines) {
  // Lines of any shape may stand in the log: only objects are looked into,
  // and a path is looked up only where it is there.
  static const Json::json_pointer update_ptr("/params/update");
  static const Json::json_pointer text_ptr("/content/text");
  for (auto raw : text::split(lines, '\n')) {
    auto j = parse_json_line(raw);
    // at() throws when the path is missing, so contains() has to come first; the same holds for
    // the text below.
    if (!j || !j->is_object() || !j->contains(update_ptr)) continue;
    const Json& p = j->at(update_ptr);
    auto* kind = str_member(p, "sessionUpdate");
    if (!kind || *kind != "user_message_chunk") continue;
    // The first user chunk decides. If it has no text, or only blank text, the answer is none and
    // later chunks are not tried.
    if (!p.contains(text_ptr) || !p.at(text_ptr).is_string()) return std::nullopt;
    auto line = first_nonblank_line_trimmed(p.at(text_ptr).get<std::string>());
    if (!line) return std::nullopt;
    return truncate_preview(*line);
  }
  return std::nullopt;
}

// Parts are joined with line breaks, so each one starts a line of its own for a caller that picks
// a line. A value that is no array gives an empty text.
std::string content_text_of(const Json& value) {
  if (!value.is_array()) return {};
  std::vector<std::string> parts;
  for (const auto& item : value) {
    auto* type = str_member(item, "type");
    auto* t = str_member(item, "text");
    if (type && *type == "text" && t) parts.push_back(*t);
  }
  return join_title_words(parts, "\n");
}

std::optional<std::string> prompt_text_from_event(const Json& event) {
  auto* type = str_member(event, "type");
  if (!type || *type != "turn.prompt") return std::nullopt;
  auto input = event.find("input");
  if (input == event.end()) return std::nullopt;
  // An input that is no array, or has no text items, gives an empty text here and so ends as none.
  auto line = first_nonblank_line_trimmed(content_text_of(*input));
  if (!line) return std::nullopt;
  return truncate_preview(*line);
}

// Accepts the text items of both sides of a conversation; a caller that wants only the user's
// words must check the role itself, as the "response_item" case below does.
std::optional<std::string> codex_content_item_text(const Json& item) {
  auto* type = str_member(item, "type");
  if (!type || (*type != "input_text" && *type != "output_text" && *type != "text")) return std::nullopt;
  if (auto* t = str_member(item, "text")) return *t;
  return std::nullopt;
}

std::optional<std::string> codex_message_text(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto content = payload.find("content");
  if (content == payload.end() || !content->is_array()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& item : *content)
    if (auto t = codex_content_item_text(item)) parts.push_back(*t);
  // An item with an empty text still counts as a part, so the result can be an empty text; none
  // means that no item was usable.
  if (parts.empty()) return std::nullopt;
  return join_title_words(parts, "\n");
}

// Tells blocks put into the conversation by a program from what the user typed. It first compares
// the start of the text with known openings, then applies a general rule: the first line is a
// single lower-case tag and the matching closing tag stands somewhere in the text.
bool is_injected_context_block(std::string_view text_in) {
  static const std::array<const char*, 9> prefixes = {
      "# AGENTS.md",          "<environment_context>", "<permissions instructions>",
      "<permissions_instructions>", "<collaboration_mode>", "<user_instructions>",
      "<recommended_plugins>", "<turn_aborted>",        "<user_shell_command>"};
  // The cast in the loop matters: isspace is undefined for negative values, which bytes of
  // non-ASCII text can be where char is signed.
  std::string_view t = text_in;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  for (const char* p : prefixes)
    if (text::starts_with(t, p)) return true;
  auto first = text::trim(first_line_of(text_in));
  // Three characters are the shortest tag with a name, so the substr below cannot underflow.
  if (first.size() < 3 || first.front() != '<' || first.back() != '>') return false;
  auto name = first.substr(1, first.size() - 2);
  if (name.empty()) return false;
  // Only lower-case letters and "_" may form the name, so a tag with attributes, digits or
  // capitals fails the rule and the text is kept as the user's.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  // Without the closing tag the text counts as the user's own, so a message that merely opens with
  // a tag is not lost.
  return text_in.find("</" + std::string(name) + ">") != std::string_view::npos;
}

// The views returned point into `text_in`, which must outlive them.
std::vector<std::string_view> non_image_lines(std::string_view text_in) {
  std::vector<std::string_view> out;
  for (auto line : text::split(text_in, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Indentation is skipped on a copy used for the test only; the lines kept still have theirs.
    std::string_view l = line;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
    // The space or ">" after the name keeps other tags that begin with the same letters. The whole
    // line goes, with any text that follows the tag on it.
    if (text::starts_with(l, "<image ") || text::starts_with(l, "<image>") || text::starts_with(l, "</image>")) continue;
    out.push_back(line);
  }
  return out;
}

// Sorts one log line into three outcomes: a title that settles the matter, a user message that may
// serve as one, or monostate for a line with nothing to offer, malformed ones included.
CodexLineInfo codex_session_info_from_lines(std::string_view line) {
  auto j = parse_json_line(line);
  if (!j || !j->is_object()) return std::monostate{};
  auto* type = str_member(*j, "type");
  if (!type) return std::monostate{};
  auto payload = j->find("payload");
  if (payload == j->end() || !payload->is_object()) return std::monostate{};
  if (*type == "turn_context") {
    if (auto* s = str_member(*payload, "summary")) {
      auto t = text::trim(*s);
      // Folded for the comparison only, so "Auto" is turned down like "auto", while a real summary
      // keeps its capitals.
      auto lower = text::fold_ascii(t);
      if (!t.empty() && lower != "auto" && lower != "manual" && lower != "none") return CodexTitle{truncate_preview(t)};
    }
    return std::monostate{};
  }
  if (*type == "event_msg") {
    auto* pt = str_member(*payload, "type");
    auto* msg = str_member(*payload, "message");
    if (pt && *pt == "user_message" && msg && !msg->empty()) return CodexCandidate{*msg};
    return std::monostate{};
  }
  if (*type == "response_item") {
    auto* pt = str_member(*payload, "type");
    auto* role = str_member(*payload, "role");
    if (!pt || *pt != "message" || !role || *role != "user") return std::monostate{};
    std::vector<std::string> parts;
    if (auto c = payload->find("content"); c != payload->end() && c->is_array())
      for (const auto& item : *c)
        if (auto t = codex_content_item_text(item)) parts.push_back(*t);
    // The items are joined before the test because a block may open in one item and close in
    // another.
    auto body = join_title_words(parts, "\n");
    if (is_injected_context_block(body)) return std::monostate{};
    std::vector<std::string> kept;
    for (auto l : non_image_lines(body)) kept.emplace_back(l);
    // Image lines are gone by now, so a message that held nothing but images ends up empty and is
    // no candidate.
    auto joined = std::string(text::trim(join_title_words(kept, "\n")));
    if (joined.empty()) return std::monostate{};
    return CodexCandidate{joined};
  }
  return std::monostate{};
}

std::optional<std::string> codex_title_from_lines(std::string_view lines) {
  std::optional<std::string> candidate;
  for (auto line : text::split(lines, '\n')) {
    auto info = codex_session_info_from_lines(line);
    if (auto* t = std::get_if<CodexTitle>(&info)) return t->text;
    // Only the first candidate is kept, but reading goes on, because a title further down still
    // beats it.
    if (auto* c = std::get_if<CodexCandidate>(&info); c && !candidate) candidate = c->text;
  }
  if (!candidate) return std::nullopt;
  auto first = first_nonblank_line_trimmed(*candidate);
  if (!first) return std::nullopt;
  return truncate_preview(*first);
}

std::optional<std::string> content_item_text(const Json& item) { return codex_content_item_text(item); }

// Looks at the object's own "content" first and at "message.content" only if that gives nothing.
// Text parts are joined with spaces, so a caller that takes the first line can get words from
// several parts.
std::optional<std::string> json_message_content(const Json& value) {
  auto from = [](const Json& c) -> std::optional<std::string> {
    if (c.is_string()) return c.get<std::string>();
    if (!c.is_array()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& item : c)
      if (auto t = content_item_text(item)) parts.push_back(*t);
    if (parts.empty()) return std::nullopt;
    return join_title_words(parts, " ");
  };
  if (!value.is_object()) return std::nullopt;
  if (auto c = value.find("content"); c != value.end())
    if (auto t = from(*c)) return t;
  if (auto m = value.find("message"); m != value.end() && m->is_object())
    if (auto c = m->find("content"); c != m->end()) return from(*c);
  return std::nullopt;
}

// Each of the three values is set once and not overwritten. The result tells the caller whether it
// may stop, which is true once a summary is known; an AI title or a user message does not end the
// reading. Lines that cannot be used leave everything as it was.
bool claude_title_from_line(std::string_view line, std::optional<std::string>& ai_title,
                            std::optional<std::string>& summary, std::optional<std::string>& first_user) {
  auto j = parse_json_line(line);
  if (!j || !j->is_object()) return summary.has_value();
  auto* type = str_member(*j, "type");
  if (!type) return summary.has_value();
  if (*type == "ai-title" && !ai_title) {
    if (auto* t = str_member(*j, "aiTitle"); t && !text::trim(*t).empty()) ai_title = std::string(text::trim(*t));
  } else if (*type == "summary" && !summary) {
    if (auto* t = str_member(*j, "summary"); t && !text::trim(*t).empty()) summary = std::string(text::trim(*t));
  } else if (*type == "message" && !first_user) {
    auto* role = str_member(*j, "role");
    if (role && (*role == "user" || *role == "human"))
      if (auto body = json_message_content(*j)) {
        // A message whose first line is blank leaves first_user unset, so the next user message
        // gets its turn.
        auto l = text::trim(first_line_of(*body));
        if (!l.empty()) first_user = std::string(l);
      }
  }
  return summary.has_value();
}

namespace {

const RE2& system_reminder_regex() {
  // Built once on first use, then shared read-only by every thread. Latin-1
  // mode matches bytes, so a title with broken UTF-8 is still cleaned.
  static const RE2 re(R"((?s)<system-reminder\b[^>]*>.*?</system-reminder>)", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }());
  return re;
}

}  // namespace

// The match is the shortest possible and may span lines, so text between two blocks survives. A
// block without its closing tag is left in place.
std::string strip_system_reminders(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, system_reminder_regex(), "");
  return out;
}

std::optional<std::string> clean_title_text(const std::optional<std::string>& summary,
                                            const std::optional<std::string>& first_user,
                                            const std::optional<std::string>& ai_title) {
  // The order of trust is summary, first user message, AI title. All the operands are references
  // to optionals of one type, so nothing is copied.
  const std::optional<std::string>& pick = summary ? summary : (first_user ? first_user : ai_title);
  if (!pick) return std::nullopt;
  auto cleaned = std::string(text::trim(strip_system_reminders(*pick)));
  // A text made of nothing but reminders would clean to nothing; it is then used uncleaned instead
  // of giving no title.
  if (cleaned.empty()) cleaned = std::string(text::trim(*pick));
  // The line is taken after the cleaning because a reminder can cover the first lines of the text.
  auto line = text::trim(first_line_of(cleaned));
  if (line.empty()) return std::nullopt;
  return claude::command_tag_title(line);
}

// Stopping at the first summary cannot change the result, since clean_title_text prefers it to
// whatever later lines could add.
std::optional<std::string> transcript_lines_title(std::string_view lines) {
  std::optional<std::string> ai, summary, first_user;
  for (auto line : text::split(lines, '\n'))
    if (claude_title_from_line(line, ai, summary, first_user)) break;
  return clean_title_text(summary, first_user, ai);
}

// Stricter than codex_content_item_text: only the type "text" is accepted.
std::optional<std::string> text_item_text(const Json& item) {
  auto* type = str_member(item, "type");
  if (!type || *type != "text") return std::nullopt;
  if (auto* t = str_member(item, "text")) return *t;
  return std::nullopt;
}

// Takes the message object itself and, unlike json_message_content, does not look for a nested
// "message".
std::optional<std::string> message_content_text(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto c = message.find("content");
  if (c == message.end()) return std::nullopt;
  if (c->is_string()) return c->get<std::string>();
  if (!c->is_array()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& item : *c)
    if (auto t = text_item_text(item)) parts.push_back(*t);
  if (parts.empty()) return std::nullopt;
  return join_title_words(parts, " ");
}

std::optional<std::string> format_datetime_local(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  if (!t) return std::nullopt;
  return time_text::local(*t);
}

// Collects across calls: the caller passes the same `info` and optionals for every line and then
// calls apply_clean_title. Each field keeps its first usable value, so a timestamp that does not
// parse leaves created_at open for a later "session" line.
void parse_pi_session_lines(std::string_view line, PiSessionInfo& info, std::optional<std::string>& session_name,
                            std::optional<std::string>& first_user) {
  auto j = parse_json_line(line);
  if (!j || !j->is_object()) return;
  auto* type = str_member(*j, "type");
  if (!type) return;
  if (*type == "session") {
    if (!info.working_directory)
      if (auto* cwd = str_member(*j, "cwd"); cwd && !cwd->empty()) info.working_directory = *cwd;
    if (!info.created_at)
      if (auto* ts = str_member(*j, "timestamp"))
        if (auto local = format_datetime_local(*ts)) info.created_at = *local;
  } else if (*type == "session_info") {
    if (!session_name)
      if (auto* n = str_member(*j, "name"); n && !text::trim(*n).empty()) session_name = std::string(text::trim(*n));
  } else if (*type == "message") {
    auto m = j->find("message");
    if (m == j->end()) return;
    auto* role = str_member(*m, "role");
    if (!role || (*role != "user" && *role != "assistant")) return;
    auto body = message_content_text(*m);
    if (!body) return;
    if (*role == "user" && !first_user) {
      auto l = text::trim(first_line_of(*body));
      if (!l.empty()) first_user = std::string(l);
    }
  }
}

// Call this after the last line has been parsed. It always replaces info.title, and clears it when
// neither source is set.
void apply_clean_title(PiSessionInfo& info, const std::optional<std::string>& session_name,
                       const std::optional<std::string>& first_user) {
  const auto& pick = session_name ? session_name : first_user;
  info.title = pick ? std::optional<std::string>(claude::command_tag_title(*pick)) : std::nullopt;
}

std::optional<AgyTranscriptEntry> parse_agy_transcript_entry(std::string_view line) {
  auto j = parse_json_line(line);
  if (!j || !j->is_object()) return std::nullopt;
  AgyTranscriptEntry e;
  // A member that is absent or null is fine and leaves the default; one of the wrong type returns
  // false, which rejects the whole line. step_index below follows the same rule, so 1.5 or "3"
  // there gives none.
  auto str = [&](const char* k, std::string& into) {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (auto it = j->find("step_index"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    e.step_index = it->get<std::int64_t>();
  }
  if (!str("type", e.type) || !str("created_at", e.created_at) || !str("content", e.content)) return std::nullopt;
  return e;
}

std::string strip_user_request_tags(std::string_view t) {
  std::string_view out = t;
  if (auto open = t.find("<USER_REQUEST>"); open != std::string_view::npos) {
    // 14 is the length of the opening tag. Without a closing tag everything after the opening one
    // is kept.
    out = t.substr(open + 14);
    if (auto close = out.find("</USER_REQUEST>"); close != std::string_view::npos) out = out.substr(0, close);
  } else if (auto meta = t.find("<ADDITIONAL_METADATA>"); meta != std::string_view::npos) {
    // Metadata is cut off only when there is no request tag; otherwise the closing request tag
    // already sets the end.
    out = t.substr(0, meta);
  }
  return std::string(text::trim(out));
}

std::optional<std::string> antigravity_user_input_text(const std::vector<AgyTranscriptEntry>& entries) {
  for (const auto& e : entries) {
    if (e.type != "USER_INPUT") continue;
    auto line = first_nonblank_line_trimmed(strip_user_request_tags(e.content));
    // The first user input decides: if it is blank once the tags are gone, later inputs are not
    // tried.
    if (!line) return std::nullopt;
    return truncate_preview(*line);
  }
  return std::nullopt;
}

std::string opencode_search_snippet(std::string_view t, std::string_view query) {
  if (char_count(t) <= 200) return std::string(t);
  // Character positions of the lower-case forms (same length as the text).
  std::string q = text::fold_case(query);
  auto byte_pos = text::fold_case(t).find(q);
  if (byte_pos == std::string::npos) return std::string(take_chars(t, 200)) + "...";
  return search_snippet_at(t, byte_pos, char_count(q));
}

// `byte_pos` must not lie past the end of `t`, or substr throws, and should fall on the start of a
// character for the count to be right.
std::string search_snippet_at(std::string_view t, size_t byte_pos, size_t query_chars) {
  // At most 200 characters: counted no further than that.
  if (t.size() <= 200 || take_chars(t, 200).size() == t.size()) return std::string(t);
  // From here on positions are in characters. With p = 120 and a query of 5, from is 70 and 120 +
  // 5 + 50 - 70 = 105 characters are taken: 50 before, the match, 50 after. With p = 20, from is 0
  // and 75 are taken.
  size_t p = char_count(t.substr(0, byte_pos));
  size_t from = p > 50 ? p - 50 : 0;
  auto head = take_chars(t, from);
  auto rest = t.substr(head.size());
  // Up to 50 characters after the match, or to the end.
  return "..." + std::string(take_chars(rest, p + query_chars + 50 - from)) + "...";
}

}  // namespace brinvel::providers
