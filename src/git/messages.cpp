#include "git/messages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/error.h"
#include "base/fs.h"
#include "base/tcp_connect.h"
#include "base/text.h"
#include "base/transfer_words.h"
#include "ssh/pool.h"

namespace brinvel::git {

// A message as a pattern: the literal pieces around its printf values (n
// values between n+1 pieces), and its translation as pieces with the number
// of the value that follows each one.
struct MessageCatalogue::Entry {
  std::vector<std::string> pieces;
  std::vector<std::string> said_pieces;
  std::vector<std::size_t> said_values;  // one fewer than said_pieces
  // Per value, whether it is a list of lines (see FormatCut); a message with
  // one spans more lines than its pattern.
  std::vector<bool> lists;
  bool spans = false;
  std::size_t lines = 1;
  std::size_t order = 0;  // place in the catalogue: the first of equals wins
  std::size_t weight = 0;  // letters of the pieces: the most specific message wins
};

namespace {

// A printf format cut at its conversions: the pieces between them and, for
// each conversion, its explicit position ("%2$s" is 1) or none. "%%" is a
// literal "%". nullopt for a conversion this reader does not know (a
// system-dependent one such as "%<PRIuMAX>"), whose message is left out.
// A "%%s" is a value too: git formats such a message twice, the second time
// with a list of names, one "\t<name>\n" line each ("...overwritten by
// checkout:\n%%sPlease commit..."), so that value is a list of lines.
struct FormatCut {
  std::vector<std::string> pieces{std::string()};
  std::vector<std::optional<std::size_t>> positions;
  std::vector<bool> lists;
};

std::optional<FormatCut> cut_format(std::string_view f) {
  FormatCut cut;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      cut.pieces.back() += f[i];
      continue;
    }
    std::size_t j = i + 1;
    if (j < f.size() && f[j] == '%') {
      if (j + 1 < f.size() && f[j + 1] == 's') {
        cut.positions.push_back(std::nullopt);
        cut.lists.push_back(true);
        cut.pieces.emplace_back();
        i = j + 1;
        continue;
      }
      cut.pieces.back() += '%';
      i = j;
      continue;
    }
    std::optional<std::size_t> position;
    std::size_t k = j;
    while (k < f.size() && f[k] >= '0' && f[k] <= '9') ++k;
    if (k > j && k < f.size() && f[k] == '$') {
      // No message has more than a handful of values: a longer number (or
      // "%0$s") is no position this reader can keep, and the message is left out.
      if (k - j > 2) return std::nullopt;
      const auto n = static_cast<std::size_t>(std::stoul(std::string(f.substr(j, k - j))));
      if (n == 0) return std::nullopt;
      position = n - 1;
      j = k + 1;
    }
    while (j < f.size() && std::strchr("-+ #0'", f[j])) ++j;
    if (j < f.size() && f[j] == '*') ++j;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
    if (j < f.size() && f[j] == '.') {
      ++j;
      if (j < f.size() && f[j] == '*') ++j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
    }
    while (j < f.size() && std::strchr("hlLqjzt", f[j])) ++j;
    if (j >= f.size() || !std::strchr("diouxXeEfFgGcsp", f[j])) return std::nullopt;
    cut.positions.push_back(position);
    cut.lists.push_back(false);
    cut.pieces.emplace_back();
    i = j;
  }
  return cut;
}

std::size_t letters(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces)
    n += static_cast<std::size_t>(std::count_if(p.begin(), p.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }));
  return n;
}

std::string_view without_final_newline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Whether `value` can stand in a value's place: a value is one line's text,
// a list (see FormatCut) whole lines each led by a tab. So a list takes only
// the names git put there, and a value never takes the lines that follow.
bool fits_value(std::string_view value, bool list) {
  if (!list) return value.find('\n') == std::string_view::npos;
  for (std::size_t at = 0; at < value.size();) {
    const auto end = value.find('\n', at);
    if (value[at] != '\t' || end == std::string_view::npos) return false;
    at = end + 1;
  }
  return true;
}

// Whether `text` is the pattern's pieces with values between them, the values
// collected in order. A piece is looked for at each place it occurs, so a
// value may hold the next piece's words.
bool match_pieces(const std::vector<std::string>& pieces, const std::vector<bool>& lists, std::size_t i,
                  std::string_view rest, std::vector<std::string_view>& values) {
  if (i + 1 == pieces.size()) return rest.empty();
  const std::string& next = pieces[i + 1];
  if (i + 2 == pieces.size()) {
    if (rest.size() < next.size() || rest.substr(rest.size() - next.size()) != next) return false;
    const auto value = rest.substr(0, rest.size() - next.size());
    if (!fits_value(value, lists[i])) return false;
    values.push_back(value);
    return true;
  }
  for (auto at = rest.find(next); at != std::string_view::npos; at = rest.find(next, at + 1)) {
    const auto value = rest.substr(0, at);
    // A value that cannot hold this far cannot hold any farther.
    if (!lists[i] && value.find('\n') != std::string_view::npos) return false;
    if (!fits_value(value, lists[i])) continue;
    values.push_back(value);
    if (match_pieces(pieces, lists, i + 1, rest.substr(at + next.size()), values)) return true;
    values.pop_back();
  }
  return false;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The little-endian or big-endian 32-bit number at `at`; nullopt past the end.
std::optional<std::uint32_t> word_at(std::string_view data, std::size_t at, bool swapped) {
  if (at > data.size() || data.size() - at < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
  return swapped ? (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3]
                 : (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0];
}

// The string of entry `i` of the table at `table`; nullopt when it lies outside the file.
std::optional<std::string_view> mo_string(std::string_view data, std::uint32_t table, std::uint32_t i, bool swapped) {
  const std::size_t at = std::size_t{table} + std::size_t{i} * 8;
  auto length = word_at(data, at, swapped);
  auto offset = word_at(data, at + 4, swapped);
  if (!length || !offset || *offset > data.size() || data.size() - *offset < *length) return std::nullopt;
  return data.substr(*offset, *length);
}

// The lines git leads a message with; the hint's words come from git's own
// "%shint: %.*s%s\n" (its colour, the lead, the line, the colour's end).
constexpr std::string_view kLeads[] = {"fatal: ", "error: ", "warning: "};
constexpr std::string_view kHintLead = "hint: ";
constexpr std::string_view kHintFormat = "%shint: %.*s%s\n";
// The most names of a list matched inside a message: each line a message
// may span is one more form of it to try.
constexpr std::size_t kListLines = 200;

// A path git quotes may hold a line break ('/tmp/a<LF>b'): the lines
// between the quotes are one line of git's, joined by kJoined (a control
// character git does not print) while they are matched, so a value may
// span them. A quote opens at a line's start or after a space, a bracket, a
// colon or "=", and closes before anything but a letter or digit ("it's"
// stays open); a line whose quote never closes within kQuotedLines, or
// before a line with a lead of its own (a new message), is left alone, and
// so is a hint (whose lines each carry their lead).
constexpr char kJoined = '\x1f';
constexpr std::size_t kQuotedLines = 16;

bool quote_left_open(std::string_view line) {
  bool open = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\'') continue;
    if (!open) {
      open = i == 0 || std::strchr(" \t\n([:=\"", line[i - 1]) != nullptr;
    } else {
      const bool word_goes_on = i + 1 < line.size() && std::isalnum(static_cast<unsigned char>(line[i + 1]));
      if (!word_goes_on) open = false;
    }
  }
  return open;
}

// Whether a line starts a message of its own (a lead's, or a hint's).
bool starts_message(std::string_view line) {
  return text::starts_with(line, kHintLead) ||
         std::any_of(std::begin(kLeads), std::end(kLeads), [&](std::string_view lead) { return text::starts_with(line, lead); });
}

// `english` with the line breaks inside git's quotes replaced by kJoined.
std::string quoted_breaks_joined(std::string_view english) {
  const auto lines = split_lines(english);
  std::string out;
  for (std::size_t i = 0; i < lines.size();) {
    if (i) out += '\n';
    std::size_t end = i;
    if (!text::starts_with(lines[i], kHintLead) && quote_left_open(lines[i])) {
      std::string joined(lines[i]);
      for (std::size_t j = i + 1; j < lines.size() && j <= i + kQuotedLines && !starts_message(lines[j]); ++j) {
        joined += '\n';
        joined += lines[j];
        if (!quote_left_open(joined)) {
          end = j;
          break;
        }
      }
    }
    for (std::size_t k = i; k <= end; ++k) {
      if (k > i) out += kJoined;
      out += lines[k];
    }
    i = end + 1;
  }
  return out;
}

// Lines git prints that its catalogue (2.39's) has no entry for: connect.c's
// remote that is no repository, the credential prompt git cannot show
// without a terminal, and the lines of the ssh client git runs for an ssh
// remote (those naming the system's failure are the program's own, see
// line_in_own_words). Read after the system's catalogue, so its own words win once it
// holds one of them.
constexpr std::pair<std::string_view, std::string_view> kLinesGitsCatalogueLacks[] = {
    {"'%s' does not appear to be a git repository", "'%s' 看起来不是一个 git 仓库"},
    {"could not read Username for '%s': %s", "无法读取 '%s' 的用户名（git 无法在这里询问）：%s"},
    {"could not read Password for '%s': %s", "无法读取 '%s' 的密码（git 无法在这里询问）：%s"},
    {"Host key verification failed.", "主机密钥验证失败。"},
    {"Permission denied (%s).", "权限被拒绝（%s）。"},
    // OpenSSH names the account and the host before it.
    {"%s: Permission denied (%s).", "%s：权限被拒绝（%s）。"},
    {"Connection closed by %s port %s", "连接已被 %s 的端口 %s 关闭"},
    {"kex_exchange_identification: Connection closed by remote host", "kex_exchange_identification：远程主机关闭了连接"},
};

// The lines push and fetch print about each ref (" ! [rejected]  main ->
// main (fetch first)") and the head before them ("To <url>", "From <url>"):
// push's words are none of git's catalogue, and fetch's are there only as
// pieces of the line or too short ("From %.*s") to be told from any other
// line alone. A ref line is a space, git's flag and a space, then a summary
// in brackets or an arrow between two refs; its summary in
// brackets and its reason in parentheses (push's, fetch's and those a
// remote's receive-pack sends) are closed sets, worded here; the refs and
// hashes between them are kept as git wrote them. A head is worded only
// before a ref line.
constexpr std::pair<std::string_view, std::string_view> kRefSummaries[] = {
    {"[new branch]", "[新分支]"},
    {"[new tag]", "[新标签]"},
    {"[new ref]", "[新引用]"},
    {"[new reference]", "[新引用]"},
    {"[tag update]", "[标签更新]"},
    {"[deleted]", "[已删除]"},
    {"[up to date]", "[最新]"},
    {"[rejected]", "[已拒绝]"},
    {"[remote rejected]", "[远程拒绝]"},
    {"[remote failure]", "[远程失败]"},
    {"[no match]", "[无匹配]"},
};
constexpr std::pair<std::string_view, std::string_view> kRefReasons[] = {
    {"fetch first", "需要先获取"},
    {"non-fast-forward", "非快进"},
    {"needs force", "需要强制更新"},
    {"stale info", "信息已过时"},
    {"already exists", "已存在"},
    {"atomic push failed", "原子推送失败"},
    {"remote failed to report status", "远程没有报告状态"},
    {"forced update", "强制更新"},
    {"unable to update local ref", "不能更新本地引用"},
    {"would clobber existing tag", "会破坏现有的标签"},
    {"can't fetch into checked-out branch", "无法获取到已检出的分支"},
    {"shallow update not allowed", "不允许浅更新"},
    {"branch is currently checked out", "分支当前已检出"},
    {"deletion prohibited", "禁止删除"},
    {"deletion of the current branch prohibited", "禁止删除当前分支"},
    {"deny updating a hidden ref", "拒绝更新隐藏的引用"},
    {"deny deleting a hidden ref", "拒绝删除隐藏的引用"},
    {"hook declined", "钩子拒绝了更新"},
    {"pre-receive hook declined", "pre-receive 钩子拒绝了更新"},
    {"missing necessary objects", "缺少必要的对象"},
    {"failed to update ref", "更新引用失败"},
    {"failed to lock", "锁定失败"},
    {"funny refname", "引用名称无效"},
    {"unpacker error", "解包出错"},
    {"n/a (unpacker error)", "不适用（解包出错）"},
};
constexpr std::pair<std::string_view, std::string_view> kRefHeads[] = {{"To ", "到 "}, {"From ", "来自 "}};

bool is_ref_line(std::string_view line) {
  return line.size() > 3 && line[0] == ' ' && std::strchr(" +-*!=t", line[1]) != nullptr && line[2] == ' ' &&
         (line[3] == '[' || line.find(" -> ") != std::string_view::npos);
}

template <std::size_t N>
std::optional<std::string_view> ref_word(const std::pair<std::string_view, std::string_view> (&table)[N], std::string_view english) {
  for (const auto& [known, words] : table)
    if (known == english) return words;
  return std::nullopt;
}

// `line` in Chinese when it is a ref line or a head before one (`next`);
// nullopt when it is neither or holds none of the words above.
std::optional<std::string> ref_line_in_chinese(std::string_view line, std::string_view next) {
  for (const auto& [head, words] : kRefHeads)
    if (text::starts_with(line, head) && line.size() > head.size() && is_ref_line(next))
      return std::string(words) + std::string(line.substr(head.size()));
  if (!is_ref_line(line)) return std::nullopt;
  std::string out(line.substr(0, 3));
  std::string_view rest = line.substr(3);
  bool worded = false;
  if (const auto close = rest.find(']'); !rest.empty() && rest[0] == '[' && close != std::string_view::npos) {
    if (auto words = ref_word(kRefSummaries, rest.substr(0, close + 1))) {
      out += *words;
      rest.remove_prefix(close + 1);
      worded = true;
    }
  } else {
    // What fetch wrote to FETCH_HEAD: a branch or a tag, which git leaves in English.
    for (const auto& [kind, words] : {std::pair<std::string_view, std::string_view>{"branch ", "分支 "}, {"tag ", "标签 "}})
      if (text::starts_with(rest, kind)) {
        out += words;
        rest.remove_prefix(kind.size());
        worded = true;
        break;
      }
  }
  if (const auto open = rest.find(" ("); !rest.empty() && rest.back() == ')' && open != std::string_view::npos) {
    if (auto words = ref_word(kRefReasons, rest.substr(open + 2, rest.size() - open - 3))) {
      out += rest.substr(0, open);
      out += "（";
      out += *words;
      out += "）";
      return out;
    }
  }
  if (!worded) return std::nullopt;
  out += rest;
  return out;
}

// A line's lead ("fatal: ", "error: ") and what follows it.
std::pair<std::string_view, std::string_view> split_lead(std::string_view line) {
  for (auto lead : kLeads)
    if (text::starts_with(line, lead)) return {line.substr(0, lead.size()), line.substr(lead.size())};
  return {std::string_view(), line};
}

// What follows `head` and ends the line after the last ": " (a library's or
// the system's words); empty when the line has no such tail.
std::pair<std::string_view, std::string_view> tail_after(std::string_view body, std::string_view head) {
  if (!text::starts_with(body, head)) return {};
  const auto colon = body.rfind(": ");
  if (colon == std::string_view::npos || colon < head.size()) return {};
  return {body.substr(0, colon + 2), body.substr(colon + 2)};
}

// The number of a system error from its locale-free description (what git
// and ssh print under git's C locale): the table AppError::io_message reads.
std::optional<int> system_error_number(std::string_view description) {
  for (int n = 1; n < 134; ++n)
    if (const char* known = ::strerrordesc_np(n); known && description == known) return n;
  return std::nullopt;
}

// One line of git's in the program's own words: its text, and the words of
// ours that end it when a library's words were there (failure words, which
// no text takes in).
struct OwnLine {
  std::string text;
  std::optional<FailureText> words;
};

// One line of git's with the words of the libraries and the system it
// passes on put into this program's own: curl's sentence by its code (as a
// failed request of the program's own is worded), the system's and the
// resolver's descriptions with their numbers (which the interface words).
// Both are English whatever the view, so this holds for every language.
OwnLine line_in_own_words(std::string_view whole_line) {
  // ssh ends its lines with "\r\n": the carriage return shows nothing.
  const std::string_view line =
      !whole_line.empty() && whole_line.back() == '\r' ? whole_line.substr(0, whole_line.size() - 1) : whole_line;
  const auto [lead, body] = split_lead(line);
  auto rebuilt = [&](std::string_view kept, const std::string& words) {
    return std::string(lead) + std::string(kept) + words;
  };
  constexpr std::string_view kAccess = "unable to access '";
  if (text::starts_with(body, kAccess)) {
    const auto end = body.find("': ", kAccess.size());
    if (end != std::string_view::npos) {
      const auto url = body.substr(kAccess.size(), end - kAccess.size());
      if (auto words = http::transfer_failure_said(body.substr(end + 3), url))
        return {rebuilt(body.substr(0, end + 3), ""), std::move(words)};
    }
    // Else a file git could not reach ("unable to access '<path>':
    // Permission denied"): the system's words, below.
  }
  // The system's or the resolver's description, with its number.
  auto coded = [](std::string_view said) {
    if (auto number = system_error_number(said)) return AppError::io_message(std::error_code(*number, std::generic_category()));
    return sockets::resolver_message_of(said).value_or(std::string(said));
  };
  // The ssh client's own English for the two failures a remote that cannot
  // answer gives, said as the program says an SSH host's.
  constexpr std::string_view kSshConnect = "ssh: connect to host ", kSshResolve = "ssh: Could not resolve hostname ";
  // kept is the head, the host (and port) and ": ".
  if (const auto [kept, said] = tail_after(body, kSshConnect); !said.empty()) {
    const auto where = kept.substr(kSshConnect.size(), kept.size() - kSshConnect.size() - 2);
    if (const auto port = where.rfind(" port "); port != std::string_view::npos) {
      // The words an SSH host of the program's own that cannot be reached
      // gets, for the kinds they name; the system's number for the rest.
      const std::string head = std::string(lead) + "SSH 无法连接到 " + std::string(where.substr(0, port)) + " 的端口 " +
                               std::string(where.substr(port + 6)) + ": ";
      if (auto ours = ssh::handshake_failure_words(std::string(said))) return {head, std::move(ours)};
      return {head + coded(said), std::nullopt};
    }
  }
  if (const auto [kept, said] = tail_after(body, kSshResolve); !said.empty()) {
    const auto host = kept.substr(kSshResolve.size(), kept.size() - kSshResolve.size() - 2);
    const std::string reason = "SSH 无法解析主机名 " + std::string(host) + ": " + coded(said);
    return {std::string(lead) + reason, std::nullopt};
  }
  // Any other line that ends with the system's description after ": " (git's
  // die_errno and error_errno lines: "Unable to create '<path>': File
  // exists.", "could not read Username for '<url>': No such device or
  // address"), with the full stop some of them put after it.
  if (const auto [kept, said] = tail_after(body, ""); !said.empty()) {
    const bool stop = said.back() == '.';
    const auto description = stop ? said.substr(0, said.size() - 1) : said;
    if (system_error_number(description)) return {rebuilt(kept, coded(description) + (stop ? "." : "")), std::nullopt};
  }
  return {std::string(whole_line), std::nullopt};
}

// Where the words of ours stand in git's output while it is put into a
// language: the output goes through the catalogue as text, which failure
// words never become, so each line's words are a mark there ("\x1e<n>\x1e",
// a value of git's message to the catalogue, kept where the translation
// puts it) and go in after. A control character git does not print; output
// that holds one anyway is shown without the catalogue (see in_language).
constexpr char kMark = '\x1e';

struct MarkedText {
  std::string text;
  std::vector<FailureText> words;
};

MarkedText marked_in_own_words(std::string_view english) {
  MarkedText out;
  bool first = true;
  for (auto line : split_lines(english)) {
    if (!first) out.text += '\n';
    auto own = line_in_own_words(line);
    out.text += own.text;
    if (own.words) {
      out.text += kMark + std::to_string(out.words.size()) + kMark;
      out.words.push_back(std::move(*own.words));
    }
    first = false;
  }
  return out;
}

// `text` with each mark replaced by the words it stands for.
FailureText with_words_at_marks(std::string_view text, const std::vector<FailureText>& words) {
  FailureText out("");
  for (auto at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark)) {
    const auto end = text.find(kMark, at + 1);
    std::size_t n = words.size();
    if (end != std::string_view::npos) std::from_chars(text.data() + at + 1, text.data() + end, n);
    if (n >= words.size()) break;  // none of ours: the marks were made above, so never so
    out += text.substr(0, at);
    out += words[n];
    text.remove_prefix(end + 1);
  }
  return out + text;
}

}  // namespace

MessageCatalogue::MessageCatalogue() = default;
MessageCatalogue::~MessageCatalogue() = default;
MessageCatalogue::MessageCatalogue(MessageCatalogue&&) noexcept = default;
MessageCatalogue& MessageCatalogue::operator=(MessageCatalogue&&) noexcept = default;

std::optional<MessageCatalogue> MessageCatalogue::read(const std::filesystem::path& mo) {
  auto file = fs::read_file(mo);
  if (!file.ok()) return std::nullopt;
  const std::string_view data = *file;
  auto magic = word_at(data, 0, false);
  if (!magic || (*magic != 0x950412deu && *magic != 0xde120495u)) return std::nullopt;
  const bool swapped = *magic == 0xde120495u;
  auto count = word_at(data, 8, swapped);
  auto originals = word_at(data, 12, swapped);
  auto translations = word_at(data, 16, swapped);
  if (!count || !originals || !translations) return std::nullopt;

  MessageCatalogue catalogue;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = mo_string(data, *originals, i, swapped);
    auto said = mo_string(data, *translations, i, swapped);
    if (!id || !said) return std::nullopt;
    // The header, a message without words, or one in another encoding.
    if (id->empty() || said->empty() || !text::is_valid_utf8(*said)) continue;
    // A message with a plural has its forms after NULs: each English form
    // reads as its own message; the first translation is the singular's.
    const auto id_forms = text::split(*id, '\0');
    const auto said_forms = text::split(*said, '\0');
    for (std::size_t form = 0; form < id_forms.size() && form < 2; ++form) {
      const std::string_view english = without_final_newline(id_forms[form]);
      const std::string_view words = without_final_newline(said_forms[std::min(form, said_forms.size() - 1)]);
      if (english == kHintFormat.substr(0, kHintFormat.size() - 1)) {
        // "%s" "提示：" "%.*s" "%s": the lead is the piece after the first value.
        if (auto cut = cut_format(words); cut && cut->pieces.size() == 4)
          catalogue.leads_.emplace_back(std::string(kHintLead), cut->pieces[1]);
        continue;
      }
      if (std::find(std::begin(kLeads), std::end(kLeads), id_forms[form]) != std::end(kLeads)) {
        catalogue.leads_.emplace_back(std::string(id_forms[form]), std::string(said_forms[0]));
        continue;
      }
      catalogue.add(english, words);
      // A message git puts after another's line ("\nDisable this message
      // with ...") begins with that line's end: it is also matched on a line
      // of its own.
      if (english.size() > 1 && english.front() == '\n')
        catalogue.add(english.substr(1), !words.empty() && words.front() == '\n' ? words.substr(1) : words);
    }
  }
  if (catalogue.entries_.empty()) return std::nullopt;
  return catalogue;
}

void MessageCatalogue::add(std::string_view english, std::string_view words) {
  auto from = cut_format(english);
  auto to = cut_format(words);
  if (!from || !to) return;
  // A head git follows with a value of its own ("On branch " and the
  // branch) reads as the head and one value.
  if (from->positions.empty() && english.size() > 1 && english.back() == ' ' && to->positions.empty()) {
    from->pieces.emplace_back();
    from->positions.push_back(std::nullopt);
    from->lists.push_back(false);
    to->pieces.emplace_back();
    to->positions.push_back(std::nullopt);
    to->lists.push_back(false);
  }
  auto entry = std::make_unique<Entry>();
  entry->pieces = std::move(from->pieces);
  entry->weight = letters(entry->pieces);
  // Too few words of its own to tell the message from any other line.
  if (entry->weight < 5) return;
  const std::size_t values = from->positions.size();
  for (std::size_t v = 0; v < to->positions.size(); ++v) {
    const std::size_t which = to->positions[v].value_or(v);
    if (which >= values) return;
    entry->said_values.push_back(which);
  }
  entry->said_pieces = std::move(to->pieces);
  entry->lists = std::move(from->lists);
  entry->spans = std::find(entry->lists.begin(), entry->lists.end(), true) != entry->lists.end();
  entry->lines = static_cast<std::size_t>(std::count(english.begin(), english.end(), '\n')) + 1;
  entry->order = entries_.size();
  longest_ = std::max(longest_, entry->lines);
  const auto& head = entry->pieces.front();
  if (entry->spans) spanning_.push_back(entry.get());
  else index_[bucket(entry->lines, head.empty() ? kValueFirst : static_cast<unsigned char>(head[0]))].push_back(entry.get());
  entries_.push_back(std::move(entry));
}

const MessageCatalogue* MessageCatalogue::chinese() {
  static const std::optional<MessageCatalogue> catalogue = [] {
    // Where Debian's git (and most systems') keeps its catalogues.
    for (const char* language : {"zh_CN", "zh"}) {
      auto read = MessageCatalogue::read(std::filesystem::path("/usr/share/locale") / language / "LC_MESSAGES" / "git.mo");
      if (!read) continue;
      for (const auto& [english, words] : kLinesGitsCatalogueLacks) read->add(english, words);
      read->ref_lines_ = true;
      return read;
    }
    return std::optional<MessageCatalogue>();
  }();
  return catalogue ? &*catalogue : nullptr;
}

std::optional<std::string> MessageCatalogue::translate_message(std::string_view message) const {
  const std::size_t lines = static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n')) + 1;
  const Entry* best = nullptr;
  std::vector<std::string_view> best_values;
  std::vector<std::string_view> values;
  auto consider = [&](const Entry* e) {
    // A message with a list is longer than its pattern by the list's lines.
    if (e->spans ? e->lines > lines : e->lines != lines) return;
    if (best && (e->weight < best->weight || (e->weight == best->weight && e->order > best->order))) return;
    const auto& head = e->pieces.front();
    if (message.substr(0, head.size()) != head) return;
    values.clear();
    if (!match_pieces(e->pieces, e->lists, 0, message.substr(head.size()), values)) return;
    best = e;
    best_values = values;
  };
  // Only the patterns of this many lines whose first byte is the message's
  // (or that begin with a value) can match, and those with a list.
  for (const std::size_t first : {message.empty() ? kValueFirst : static_cast<unsigned char>(message[0]), kValueFirst}) {
    if (auto found = index_.find(bucket(lines, first)); found != index_.end())
      for (const Entry* e : found->second) consider(e);
    if (message.empty()) break;
  }
  for (const Entry* e : spanning_) consider(e);
  if (!best) return std::nullopt;
  std::string out = best->said_pieces.front();
  for (std::size_t v = 0; v < best->said_values.size(); ++v) {
    out += best_values[best->said_values[v]];
    out += best->said_pieces[v + 1];
  }
  return out;
}

std::string MessageCatalogue::translate(std::string_view english) const {
  if (english.find(kJoined) == std::string_view::npos && english.find('\'') != std::string_view::npos) {
    const std::string joined = quoted_breaks_joined(english);
    if (joined.find(kJoined) != std::string::npos) {
      std::string said = translate_lines(joined);
      std::replace(said.begin(), said.end(), kJoined, '\n');
      return said;
    }
  }
  return translate_lines(english);
}

std::string MessageCatalogue::translate_lines(std::string_view english) const {
  const auto lines = split_lines(english);
  // The lead of a line and what follows it; an empty lead for none. A hint
  // line without words is "hint:" alone.
  auto lead_of = [&](std::string_view line) -> std::pair<const std::pair<std::string, std::string>*, std::string_view> {
    for (const auto& lead : leads_) {
      if (text::starts_with(line, lead.first)) return {&lead, line.substr(lead.first.size())};
      if (lead.first == kHintLead && line == "hint:") return {&lead, std::string_view()};
    }
    return {nullptr, line};
  };

  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size();) {
    // Progress git overwrites with a carriage return ("Rebasing (1/1)\r"
    // and the failure after it): each part is a line of its own.
    if (lines[i].find('\r') != std::string_view::npos) {
      std::string parts;
      bool first = true;
      for (auto part : text::split(lines[i], '\r')) {
        if (!first) parts += '\r';
        parts += translate_lines(part);
        first = false;
      }
      out.push_back(std::move(parts));
      ++i;
      continue;
    }
    const auto [lead, body] = lead_of(lines[i]);
    const bool hint = lead && lead->first == kHintLead;
    bool done = false;
    // A list of names (one tab-led line each) inside a message adds lines
    // to its pattern's: they are not counted against the longest pattern,
    // up to kListLines of them (a longer list stays as git wrote it).
    std::size_t reach = i + 1;
    if (!text::starts_with(lines[i], "\t")) {
      for (std::size_t counted = 1, listed = 0; reach < lines.size(); ++reach) {
        const bool listed_line = text::starts_with(lines[reach], "\t") && listed < kListLines;
        if (!listed_line && counted == longest_) break;
        if (listed_line) ++listed;
        else ++counted;
      }
    }
    for (std::size_t k = std::min(std::max(longest_, reach - i), lines.size() - i); k >= 1 && !done; --k) {
      // A message over several lines: a hint leads each of its lines; any
      // other lead only the first, and a line with a lead of its own starts
      // another message.
      std::string message(body);
      bool whole = true;
      for (std::size_t j = i + 1; j < i + k && whole; ++j) {
        const auto [next_lead, next_body] = lead_of(lines[j]);
        whole = hint ? next_lead == lead : next_lead == nullptr;
        message += '\n';
        message += next_body;
      }
      if (!whole) continue;
      auto said = translate_message(message);
      if (!said) continue;
      bool first = true;
      for (auto line : split_lines(*said)) {
        std::string shown = lead && (hint || first) ? lead->second : std::string();
        shown += line;
        out.push_back(std::move(shown));
        first = false;
      }
      i += k;
      done = true;
    }
    if (!done) {
      auto ref = ref_lines_ ? ref_line_in_chinese(lines[i], i + 1 < lines.size() ? lines[i + 1] : std::string_view())
                            : std::nullopt;
      out.emplace_back(ref ? std::string_view(*ref) : lines[i]);
      ++i;
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return joined;
}

FailureText in_own_words(std::string_view english) {
  FailureText out("");
  bool first = true;
  for (auto line : split_lines(english)) {
    if (!first) out += "\n";
    auto own = line_in_own_words(line);
    out += own.text;
    if (own.words) out += *own.words;
    first = false;
  }
  return out;
}

FailureText in_language(std::string_view english, db::Language language) {
  const auto* catalogue = language == db::Language::English ? nullptr : MessageCatalogue::chinese();
  // A mark of git's own would stand for words that are not there.
  if (!catalogue || english.find(kMark) != std::string_view::npos) return in_own_words(english);
  const auto marked = marked_in_own_words(english);
  return with_words_at_marks(catalogue->translate(marked.text), marked.words);
}

}  // namespace brinvel::git
