/*
 * Turns the messages of a recorded session into a Markdown or HTML document and puts it in a file
 * the caller chose or in a private temporary one. The export functions first fetch the messages,
 * from Claude's JSONL files or from a registered provider; the write functions start from messages
 * already in hand. Either way the messages are brought to one document form, joined with header
 * data that carries the export time and zone, and rendered to a complete string in memory. Disk is
 * touched last, so a failed lookup or read returns its error before an output file is begun.
 */
#include "sessions/export.h"

#include "providers/store_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/utils.h"
#include "sessions/claude_sessions.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace claude = providers::claude;

namespace {

#include "sessions/export_page.inc"

// Takes the error number as an argument, so callers must pass errno right after the failed call,
// before another library call can change it.
std::string export_errno_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// Works in one pass from left to right and never looks again at text it has inserted. That is why
// "&" can be replaced by "&amp;" without looping, and also why a replacement that creates a new
// match needs another call.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern would be found at pos each time and pos would not advance, so the loop below
  // would not end.
  if (from.empty()) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // Copies the tail after the last match, or the whole string when there was none.
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Decodes one UTF-8 character at i; returns its length (1 for invalid bytes).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length: below 0x80 one byte, from 0xC0 two, from 0xE0 three,
  // from 0xF0 four. A stray continuation byte (0x80 to 0xBF) counts as one.
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A character cut off by the end of the text is treated as a single invalid byte, which keeps
  // the loop below inside the view.
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    cp = c;
    return 1;
  }
  // Keeps the payload bits of the lead byte. For E4 B8 AD, n is 3 and the mask 0x0F, so cp starts
  // as 4, becomes 0x138 after B8 and 0x4E2D after AD.
  cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // On a broken sequence only the lead byte is consumed, so the caller resumes at the very next
    // byte. A length of 1 with cp at 0x80 or above is how the caller recognises invalid input.
    if ((b & 0xC0) != 0x80) {
      cp = c;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

// ASCII is decided by plain ranges, so the result for it does not depend on a locale; the rest
// goes to the C library or, failing that, to the block list below.
bool is_unicode_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Created on the first non-ASCII character and kept for the life of the process. If the system
  // lacks this locale the null result is kept too, and each later call takes the fallback. The
  // process's own locale is left unchanged.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
  // Without a UTF-8 locale: the CJK punctuation and full-width symbol blocks
  // are not letters; other characters beyond ASCII are taken as letters.
  if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
      (cp >= 0x2000 && cp <= 0x206F))
    return false;
  return true;
}

// The local zone as "UTC+08:00", so that an export says in which zone its times are.
std::string zone_label() {
  auto z = time_text::local_now("%z");
  // The offset is expected as a sign and four digits: "+0800" is split into "+08" and "00". Text
  // of another length cannot be split that way and gives plain "UTC".
  if (z.size() != 5) return "UTC";
  return "UTC" + z.substr(0, 3) + ":" + z.substr(3);
}

// The words of a document, in its reader's language.
struct DocWords {
  // Both word tables fill these members by position, and all are plain C strings, so a new or
  // moved member must be matched in each table; two swapped words would still compile.
  const char *user, *system, *assistant;
  const char *title, *project, *session, *count, *count_unit, *chain, *time, *source, *tool;
  const char *tool_plain, *tool_full, *tool_compressed;
  const char *lang, *page, *brand;
};

// The count unit carries its own leading space, so the header reads "3 条"; the English table
// leaves the unit empty and the header shows just the number.
constexpr DocWords kChineseWords{"用户", "系统", "助手", "标题", "项目路径", "会话编号", "消息数量", " 条",
                                 "关联会话", "导出时间", "数据来源", "导出工具", "岚序 Brinvel 会话导出",
                                 "岚序 Brinvel 会话导出（完整历史）", "岚序 Brinvel 会话压缩导出",
                                 "zh-CN", "会话导出", "由 岚序 Brinvel 导出"};
constexpr DocWords kEnglishWords{"User", "System", "Assistant", "Title", "Project path", "Session", "Messages", "",
                                 "Linked sessions", "Exported", "Source", "Exported by",
                                 "Brinvel session export", "Brinvel session export (full history)",
                                 "Brinvel compressed session export", "en", "Session export",
                                 "Exported by Brinvel"};

// Chinese is the default: any language value other than English selects it.
const DocWords& words_of(db::Language language) {
  return language == db::Language::English ? kEnglishWords : kChineseWords;
}

// Roles other than "human" and "system", "error" included, come out under the assistant's heading.
std::string heading_label(const std::string& role, const DocWords& w) {
  if (role == "human") return w.user;
  if (role == "system") return w.system;
  return w.assistant;
}

// The English form is singular for exactly 1, so 0 gives "0 messages".
std::string message_count_text(std::size_t n, db::Language language) {
  if (language == db::Language::English) return std::to_string(n) + (n == 1 ? " message" : " messages");
  return std::to_string(n) + " 条消息";
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string s(text);
  // The ampersand has to go first. After the other replacements it would also hit the entities
  // they had just made, turning "&lt;" into "&amp;lt;".
  replace_all(s, "&", "&amp;");
  replace_all(s, "<", "&lt;");
  replace_all(s, ">", "&gt;");
  replace_all(s, "\"", "&quot;");
  return s;
}

// Cleans terminal colour codes and command tags out of a message. Only the tag markers are
// removed; the text between an opening and a closing tag stays in the document.
std::string render_command_tags(std::string_view content) {
  std::string s;
  s.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c != '\x1b') {
      s.push_back(c);
      continue;
    }
    if (i + 1 < content.size() && content[i + 1] == '[') {
      size_t j = i + 2;
      // Skips the parameters up to the letter that ends the sequence: "ESC[1;31mred" leaves "red".
      // With no closing letter j reaches the end and the rest of the content is dropped.
      while (j < content.size() && !((content[j] >= 'A' && content[j] <= 'Z') || (content[j] >= 'a' && content[j] <= 'z')))
        ++j;
      i = j;  // drops the letter as well; past the end drops everything
      continue;
    }
    // A lone ESC goes; the character after it stays.
  }
  // Tags match by exact text, so one with attributes or other spacing is left alone. Removing them
  // can leave runs of blank lines, which are then cut to one blank line; this takes repeated
  // passes, as five newlines become four, then three, then two.
  for (const char* tag : {"local-command-stdout", "local-command-caveat", "command-name", "command-message",
                          "command-args", "system-reminder"}) {
    replace_all(s, "<" + std::string(tag) + ">", "");
    replace_all(s, "</" + std::string(tag) + ">", "");
  }
  while (s.find("\n\n\n") != std::string::npos) replace_all(s, "\n\n\n", "\n\n");
  // Trimming comes last because removed tags can leave whitespace at either end.
  return std::string(text::trim(s));
}

// Handles just two constructs, fenced blocks and inline backticks; headings, lists and links pass
// through as escaped text. Escaping is done once, before any tag is added, so markup in a message
// shows as text while the tags made here stay real.
std::string markdown_to_html(std::string_view input) {
  // The line views below point into this string, so it must stay alive and unmodified until the
  // output is built.
  std::string escaped = html_escape(input);
  std::vector<std::string_view> lines;
  std::string_view rest = escaped;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    // Drops the carriage return of a CRLF ending, so it does not end up in code or in a fence's
    // language name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  bool in_fence = false;
  std::string lang, code;
  bool code_started = false;
  // Emits the collected block and clears the language. The code text is cleared by the next
  // opening fence instead.
  auto close_fence = [&] {
    out += "<pre><div class=\"code-header\"><span class=\"code-dot\"></span><span class=\"code-dot\"></span><span "
           "class=\"code-dot\"></span>";
    out += lang.empty() ? "code" : lang;
    out += "</div><code>" + code + "</code></pre>";
    lang.clear();
  };
  for (auto line : lines) {
    // Any line starting with three backticks toggles the state. Text after them names the language
    // when opening and is ignored when closing.
    if (text::starts_with(line, "```")) {
      if (!in_fence) {
        in_fence = true;
        lang = std::string(text::trim(line.substr(3)));
        code.clear();
        code_started = false;
      } else {
        close_fence();
        in_fence = false;
      }
      continue;
    }
    if (in_fence) {
      // A separate flag is used because an empty code string does not mean no line was seen: a
      // blank first line followed by "x" must give a newline and then "x".
      if (code_started) code += "\n";
      code += line;
      code_started = true;
      continue;
    }
    // Backtick state starts afresh on each line, so an unpaired one affects its own line at most.
    // "a `b` c" becomes a, then b inside a code element, then c.
    bool open = false;
    for (char c : line) {
      if (c == '`') {
        out += open ? "</code>" : "<code>";
        open = !open;
      } else {
        out.push_back(c);
      }
    }
    if (open) out += "</code>";
    out += "\n";
  }
  // A message cut off inside a fence still shows the code gathered so far; an unclosed fence with
  // nothing in it leaves no empty box.
  if (in_fence && !code.empty()) close_fence();
  return out;
}

// Tries a full instant first and converts it to local time at whole seconds. Text that fails to
// parse but has "T" at index 10 and at least 19 characters is cut to 19, with the T made a space
// and no zone shift. Anything else is returned trimmed, so a timestamp is never an error.
std::string parse_timestamp_to_local(std::string_view input) {
  auto t = text::trim(input);
  if (auto inst = parse_rfc3339_instant(t)) return time_text::local(static_cast<std::time_t>(inst->secs));
  if (providers::char_count(t) >= 19 && t.size() > 10 && t[10] == 'T') {
    std::string head(providers::take_chars(t, 19));
    for (auto& c : head)
      if (c == 'T') c = ' ';
    return head;
  }
  return std::string(t);
}

std::string render_markdown(MarkdownKind kind, const MarkdownHeader& h, const std::vector<DocMessage>& messages) {
  const DocWords& w = words_of(h.language);
  const auto line = [&](const char* label, const std::string& value) { return std::string(label) + ": " + value + "\n"; };
  std::string out = "---\n";
  out += line(w.title, h.title);
  out += line(w.project, "\"" + h.project_path + "\"");
  out += line(w.session, h.session_id);
  out += line(w.count, std::to_string(messages.size()) + w.count_unit);
  // Linked sessions and source belong to the merged kinds. header_of does not fill them, so the
  // caller has to set both before rendering any kind other than Plain.
  if (kind != MarkdownKind::Plain) {
    std::string ids;
    for (size_t i = 0; i < h.chain.size(); ++i) ids += (i ? " → " : "") + h.chain[i];
    out += line(w.chain, ids);
  }
  out += line(w.time, h.export_time);
  if (kind != MarkdownKind::Plain) out += line(w.source, h.source);
  switch (kind) {
    case MarkdownKind::Plain: out += line(w.tool, w.tool_plain); break;
    case MarkdownKind::Full: out += line(w.tool, w.tool_full); break;
    case MarkdownKind::Compressed: out += line(w.tool, w.tool_compressed); break;
  }
  out += "---\n\n";
  out += "# " + h.title + "\n\n";
  for (const auto& m : messages) {
    out += "### " + heading_label(m.role, w);
    if (m.timestamp) out += "  `" + parse_timestamp_to_local(*m.timestamp) + "`";
    out += "\n\n";
    auto body = render_command_tags(m.content);
    // The reply goes inside a fence, so its own Markdown is shown as written rather than rendered;
    // other roles are inserted as live Markdown.
    if (m.role == "assistant") {
      out += "```\n" + body;
      // The closing fence must begin on its own line, so a body without a final newline, or an
      // empty one, gets one.
      if (body.empty() || body.back() != '\n') out += "\n";
      out += "```\n\n";
    } else {
      out += body + "\n\n";
    }
  }
  return out;
}

// Goes over the template once and does not scan inserted values, so a title that contains "{time}"
// stays as typed. Keys must start with "{" to be found at all; where several match at one place,
// the first in the list wins.
std::string fill_placeholders(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      bool hit = false;
      for (const auto& [key, value] : values) {
        if (tmpl.compare(i, key.size(), key) == 0) {
          out += value;
          i += key.size();
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    // A brace that opens no known key is copied like any other character, so literal braces in the
    // template survive.
    out.push_back(tmpl[i++]);
  }
  return out;
}

std::string render_html(const HtmlPage& page, const std::vector<DocMessage>& messages) {
  std::size_t users = 0;
  for (const auto& m : messages)
    if (m.role == "human") ++users;
  const DocWords& w = words_of(page.language);
  // Values that come from the session, the title and project path, are escaped here because
  // fill_placeholders inserts text as it is.
  std::string out = fill_placeholders(kPageHead, {{"{lang}", w.lang},
                                                  {"{title}", html_escape(page.title)},
                                                  {"{document}", w.page},
                                                  {"{project}", html_escape(page.project_path)},
                                                  {"{count_text}", message_count_text(messages.size(), page.language)},
                                                  {"{time}", page.export_time},
                                                  {"{user_count}", std::to_string(users)},
                                                  {"{assistant_count}", std::to_string(messages.size() - users)}});
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // A separator (a /clear, a compaction) or a reader's note stands between the turns.
    if (m.role == "system" && (page.clear_dividers || m.content.find("/clear") == std::string::npos)) {
      out += "      <div class=\"clear-divider\"><span>" + html_escape(m.content) + "</span></div>\n";
      continue;
    }
    bool user = m.role == "human";
    // The agent's own failure reads as one, not as its reply.
    bool failure = m.role == "error";
    std::string label = user ? std::string("User") : failure ? std::string(page.language == db::Language::English ? "Error" : "出错") : page.assistant_label;
    out += std::string("  <div class=\"message ") + (user ? "msg-user" : failure ? "msg-assistant msg-error" : "msg-assistant") + "\">\n";
    out += "    <div class=\"message-header\">\n";
    out += std::string("      <span class=\"avatar ") + (user ? "avatar-user\">U" : failure ? "avatar-assistant\">!" : "avatar-assistant\">A") +
           "</span>\n";
    out += "      <span class=\"role-label\">" + html_escape(label) + "</span>\n";
    // Numbers follow the position in the message list, dividers included: a turn, a divider and a
    // turn show as #1 and #3.
    out += "      <span class=\"msg-index\">#" + std::to_string(i + 1) + "</span>\n";
    out += "      ";
    if (m.timestamp)
      out += "<span class=\"timestamp\">" + html_escape(parse_timestamp_to_local(*m.timestamp)) + "</span>";
    out += "\n    </div>\n";
    // Tags are stripped before markdown_to_html escapes the text; in the other order
    // "<command-name>" would already be "&lt;command-name&gt;" and no longer match.
    out += "    <div class=\"message-body\">" + markdown_to_html(render_command_tags(m.content)) + "</div>\n";
    out += "  </div>\n";
  }
  out += fill_placeholders(kPageFootStart, {{"{brand}", w.brand}});
  out += "      <div class=\"footer-id\">" + html_escape(page.session_ref) + "</div>\n";
  out += kPageFootEnd;
  return out;
}

// Makes a file name stem from a title: ASCII letters and digits, "-" and non-ASCII letters and
// digits stay, everything else becomes "_". "a/b c" gives "a_b_c", then "_" and the time. An empty
// title leaves just "_" and the time.
std::string temp_export_stem(std::string_view title, std::string_view time_text) {
  // 255 bytes for the whole name: the time, "_", a "_N" suffix and ".md" need
  // at most 40 of them.
  constexpr size_t kTitleBytes = 200;
  std::string out;
  for (size_t i = 0; i < title.size();) {
    char32_t cp;
    size_t n = decode_utf8(title, i, cp);
    // A one-byte result at or above 0x80 is decode_utf8's mark for invalid input. Without this
    // test such a byte could pass as a letter and put broken UTF-8 in the name.
    bool valid = n > 1 || cp < 0x80;
    bool keep = valid && (cp == '-' || is_unicode_alnum(cp));
    std::string piece = keep ? std::string(title.substr(i, n)) : std::string("_");
    // Stops before a character that would cross the limit, never inside it: 66 three-byte
    // characters take 198 bytes, and the 67th would make 201, so the title ends there.
    if (out.size() + piece.size() > kTitleBytes) break;
    out += piece;
    i += n;
  }
  return out + "_" + std::string(time_text);
}

// Returns the path of the new file. The time in the stem has one-second resolution, so two exports
// of the same title can want the same name; the loop then tries "_2", "_3" and so on up to "_999"
// before giving up.
Result<std::string> write_temp_markdown(std::string_view title, std::string_view markdown) {
  auto dir = providers::private_temp_dir("brinvel-compress");
  if (!dir.ok()) return err("创建临时目录失败: " + dir.error().message());
  auto stem = temp_export_stem(title, time_text::local_now("%Y%m%d_%H%M%S"));
  for (int n = 1; n < 1000; ++n) {
    auto name = stem + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".md";
    auto path = *dir / name;
    auto w = providers::write_new_private_file(path, markdown);
    // An error ends the search at once, while a false result moves on to the next numbered name.
    if (!w.ok()) return err("写入临时文件失败: " + w.error().message());
    if (*w) return path.string();
  }
  return err(std::string("写入临时文件失败: 同名文件过多"));
}

Status<> write_export_file(const std::string& path, std::string_view bytes) {
  // The chosen folder must exist: an export never creates folders of its own.
  stdfs::path target(path);
  // A bare file name such as "notes.md" has no parent part, so the current directory is the folder
  // to check.
  auto parent = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return err("写入文件失败: " + export_errno_text(errno));
  // The path can exist and still be a plain file; this reports it as "not a directory" before the
  // writer starts. stat follows links, so a link to a folder is accepted.
  if (!S_ISDIR(st.st_mode)) return err("写入文件失败: " + export_errno_text(ENOTDIR));
  // A sibling temporary file renamed over the target: a failed write leaves
  // the file that was there as it was. No backup: the user chose to replace it.
  // It holds the user's prompts: the user's alone, whatever mode a file it
  // replaces had.
  fs::AtomicWriteOptions options;
  options.backup = false;
  options.private_file = true;
  auto written = fs::write_file_atomic(target, bytes, options);
  if (written.ok()) return ok_unit();
  // The shared writer names its step; the answer names the file and the system's reason.
  return err("写入文件失败: " + written.error().message());
}

namespace {

// Copies the messages into the form both renderers take, so they need not know whether a turn came
// from Claude's files or a provider.
std::vector<DocMessage> as_doc(const std::vector<SessionMessage>& messages) {
  std::vector<DocMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back({m.role, m.content, m.timestamp});
  return out;
}

// The ids of the linked sessions together with their merged messages and summary. The full
// Markdown, the temporary Markdown and the HTML export of a Claude session are all built from it.
struct ChainDoc {
  std::vector<std::string> chain;
  ChainMessages merged;
};

// The steps depend on each other: the id is checked before it is used for any lookup, the chain is
// resolved from it, and the messages are collected for that chain. The first failure is returned
// and the later steps do not run.
Result<ChainDoc> chain_doc(const db::Database& db, const std::string& project_path,
                                        const std::string& session_id, db::Language language) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto home, require_claude_home());
  auto projects = home / "projects";
  TRY_ASSIGN(auto chain, resolve_clear_chain(db, projects, project_path, session_id));
  TRY_ASSIGN(auto merged, collect_chain_messages(db, chain, projects, project_path, language));
  return ChainDoc{std::move(chain), std::move(merged)};
}

// Fills what all three Markdown kinds share and leaves the chain and source to the caller. The
// zone is written next to the export time because the message times are shown in local time
// without one.
MarkdownHeader header_of(const std::string& title, const std::string& project_path, const std::string& session_id,
                         db::Language language) {
  MarkdownHeader h;
  h.title = title;
  h.project_path = project_path;
  h.session_id = session_id;
  h.language = language;
  h.export_time = language == db::Language::English
                      ? time_text::local_now("%Y-%m-%d %H:%M:%S") + " (" + zone_label() + ", as are the messages' times)"
                      : time_text::local_now("%Y年%m月%d日 %H:%M:%S") + "（时区 " + zone_label() + "，消息时间同此）";
  return h;
}

// The assistant label and the divider setting keep the defaults of HtmlPage here;
// write_provider_html overrides both for other agents.
HtmlPage html_page_of(const std::string& title, const std::string& project_path, const std::string& ref,
                      db::Language language) {
  HtmlPage page;
  page.language = language;
  page.title = title;
  page.project_path = project_path;
  page.session_ref = ref;
  page.export_time = time_text::local_now() + " (" + zone_label() + ")";
  return page;
}

}  // namespace

// The plain export needs no database: it locates one JSONL file and reads the chain from there,
// unlike the exports that go through chain_doc. A missing file is an error of its own, separate
// from a file without messages, which write_messages_markdown rejects.
Status<> export_session_markdown(const std::string& project_path, const std::string& session_id,
                                            const std::string& title, const std::string& save_path, db::Language language) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto home, require_claude_home());
  TRY_ASSIGN(auto file, claude::find_session_jsonl(home / "projects", project_path, session_id));
  if (!file) return err(std::string("未找到会话 JSONL 文件"));
  TRY_ASSIGN(auto messages, claude::read_claude_chain_messages(*file));
  return write_messages_markdown(messages, project_path, session_id, title, save_path, language);
}

// Refuses an empty list before writing, so an existing file at the target is not replaced by a
// document with only a header.
Status<> write_messages_markdown(const std::vector<SessionMessage>& messages, const std::string& project_path,
                                 const std::string& session_id, const std::string& title,
                                 const std::string& save_path, db::Language language) {
  if (messages.empty()) return err(std::string("会话中没有消息"));
  return write_export_file(save_path,
                           render_markdown(MarkdownKind::Plain, header_of(title, project_path, session_id, language), as_doc(messages)));
}

// For messages that are already loaded: the document has the full kind's header, with a chain of
// just this session and a fixed source line. The returned result repeats that line and the number
// of messages written.
Result<ExportFullResult> write_messages_markdown_full(const std::vector<SessionMessage>& messages,
                                                      const std::string& project_path, const std::string& session_id,
                                                      const std::string& title, const std::string& save_path, db::Language language) {
  if (messages.empty()) return err(std::string("会话中没有消息"));
  auto h = header_of(title, project_path, session_id, language);
  h.chain = {session_id};
  h.source = language == db::Language::English ? "Merged 1 session (original JSONL files)" : "合并 1 个会话（JSONL 原始文件）";
  TRY(write_export_file(save_path, render_markdown(MarkdownKind::Full, h, as_doc(messages))));
  return ExportFullResult{h.source, messages.size()};
}

Status<> write_messages_html(const std::vector<SessionMessage>& messages, const std::string& project_path,
                             const std::string& session_id, const std::string& title, const std::string& save_path, db::Language language) {
  if (messages.empty()) return err(std::string("会话中没有消息"));
  return write_export_file(save_path, render_html(html_page_of(title, project_path, session_id, language), as_doc(messages)));
}

// The merge summary serves twice, as the source line in the document and in the result, so the
// caller can report the same text that the file shows.
Result<ExportFullResult> export_session_markdown_full(const db::Database& db,
                                                                   const std::string& project_path,
                                                                   const std::string& session_id,
                                                                   const std::string& title,
                                                                   const std::string& save_path, db::Language language) {
  TRY_ASSIGN(auto doc, chain_doc(db, project_path, session_id, language));
  auto h = header_of(title, project_path, session_id, language);
  h.chain = doc.chain;
  h.source = doc.merged.summary;
  TRY(write_export_file(save_path, render_markdown(MarkdownKind::Full, h, as_doc(doc.merged.messages))));
  return ExportFullResult{doc.merged.summary, doc.merged.messages.size()};
}

// Same data as the full export but marked as the compressed kind. The caller picks no path and
// gets back the one that was created.
Result<std::string> export_session_markdown_temp(const db::Database& db, const std::string& project_path,
                                                              const std::string& session_id, const std::string& title, db::Language language) {
  TRY_ASSIGN(auto doc, chain_doc(db, project_path, session_id, language));
  auto h = header_of(title, project_path, session_id, language);
  h.chain = doc.chain;
  h.source = doc.merged.summary;
  return write_temp_markdown(title, render_markdown(MarkdownKind::Compressed, h, as_doc(doc.merged.messages)));
}

Status<> export_session_html(const db::Database& db, const std::string& project_path,
                                        const std::string& session_id, const std::string& title,
                                        const std::string& save_path, db::Language language) {
  TRY_ASSIGN(auto doc, chain_doc(db, project_path, session_id, language));
  return write_export_file(save_path,
                           render_html(html_page_of(title, project_path, session_id, language), as_doc(doc.merged.messages)));
}

// Reads the messages and hands them on. The provider is looked up again in write_provider_html,
// since that function is also usable on its own with messages from elsewhere.
Status<> export_provider_html(const providers::ProviderRegistry& registry, const std::string& provider_id,
                                         const std::string& session_ref, const std::string& project_path,
                                         const std::string& title, const std::string& save_path, db::Language language) {
  auto provider = registry.get(provider_id);
  if (!provider) return err("未知的 Provider: " + provider_id);
  auto messages = provider->read_messages(session_ref, project_path);
  if (!messages.ok()) return err(messages.error().text());
  return write_provider_html(registry, provider_id, *messages, session_ref, project_path, title, save_path, language);
}

Status<> write_provider_html(const providers::ProviderRegistry& registry, const std::string& provider_id,
                             const std::vector<providers::CliMessage>& messages, const std::string& session_ref,
                             const std::string& project_path, const std::string& title, const std::string& save_path, db::Language language) {
  auto provider = registry.get(provider_id);
  if (!provider) return err("未知的 Provider: " + provider_id);
  if (messages.empty()) return err(std::string("会话中没有消息"));
  std::vector<DocMessage> doc;
  for (const auto& m : messages) doc.push_back({m.role, m.content, m.timestamp});
  HtmlPage page = html_page_of(title, project_path, session_ref, language);
  page.assistant_label = provider->display_name();
  // With this off, render_html draws a system message as a divider only if its text does not
  // contain "/clear"; one that does is laid out as an ordinary turn.
  page.clear_dividers = false;
  return write_export_file(save_path, render_html(page, doc));
}

// The language decides who writes the document: for English the messages are read and laid out
// here, otherwise the provider's own export text is saved unchanged. Both ways end in
// write_temp_markdown and return its path.
Result<std::string> export_provider_markdown_temp(const providers::ProviderRegistry& registry,
                                                               const std::string& provider_id,
                                                               const std::string& session_ref,
                                                               const std::string& project_path,
                                                               const std::string& title, db::Language language) {
  auto provider = registry.get(provider_id);
  if (!provider) return err("未知的 Provider: " + provider_id);
  // Each agent's own export is the Chinese document; an English reader gets
  // the same messages under English labels.
  if (language == db::Language::English) {
    auto messages = provider->read_messages(session_ref, project_path);
    if (!messages.ok()) return err(messages.error().text());
    return write_provider_markdown_temp(registry, provider_id, *messages, session_ref, project_path, title, language);
  }
  auto md = provider->export_markdown(session_ref, project_path);
  if (!md.ok()) return err(md.error().text());
  return write_temp_markdown(title, *md);
}

// Builds the text with the providers' shared head and turn helpers instead of render_markdown,
// naming the agent by its display name. An unknown provider or an empty list is refused before any
// file is created.
Result<std::string> write_provider_markdown_temp(const providers::ProviderRegistry& registry,
                                                 const std::string& provider_id,
                                                 const std::vector<providers::CliMessage>& messages,
                                                 const std::string& session_ref, const std::string& project_path,
                                                 const std::string& title, db::Language language) {
  auto provider = registry.get(provider_id);
  if (!provider) return err("未知的 Provider: " + provider_id);
  if (messages.empty()) return err(std::string("会话中没有消息"));
  std::string md = providers::markdown_export_head(title, project_path, session_ref, messages.size(), language);
  providers::append_markdown_icon_turns(md, messages, provider->display_name());
  return write_temp_markdown(title, md);
}

}  // namespace brinvel::sessions
