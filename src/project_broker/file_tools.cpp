// The broker's file tools: list a project's tree, read a text file by pages
// or by a keyword, write a whole file, replace an exact piece of one.
#include "base/path_arg.h"
#include <algorithm>
#include <vector>

#include "base/casefold.h"
#include "base/content_arg.h"
#include "base/fs.h"
#include "base/path_arg.h"
#include "base/text_arg.h"
#include "base/text.h"
#include "project_broker/paths.h"
#include "project_broker/tools.h"

namespace brinvel::project_broker {
namespace {

using mcp_tool::ToolError;
using mcp_tool::ToolResult;

// The argument records of the tools below: what agents may pass.
struct ListProjectDirArgs {
  FolderPath path;
  std::optional<BlankOr<ProjectFile>> sub;
  std::optional<std::uint32_t> depth;
  static constexpr const char* record_name = "ListProjectDirArgs";
  static constexpr auto fields =
      std::make_tuple(mcp_tool::arg("path", &ListProjectDirArgs::path, "目标项目根目录绝对路径。"),
                      mcp_tool::arg("sub", &ListProjectDirArgs::sub, "相对子目录（省略 = 项目根）。"),
                      mcp_tool::arg("depth", &ListProjectDirArgs::depth, "递归深度 1-4，默认 2。"));
};

struct ReadProjectFileArgs {
  FolderPath path;
  ProjectFile file;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> grep;
  std::optional<std::uint32_t> max_chars;
  static constexpr const char* record_name = "ReadProjectFileArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("path", &ReadProjectFileArgs::path, "目标项目根目录绝对路径。"),
      mcp_tool::arg("file", &ReadProjectFileArgs::file, "相对项目根的文件路径（如 src/main.cpp）。"),
      mcp_tool::arg("page", &ReadProjectFileArgs::page, "字符窗口分页页码（从 1），默认 1；传 grep 时忽略。"),
      mcp_tool::arg("page_size", &ReadProjectFileArgs::page_size, "每页字符数，默认 40000。"),
      mcp_tool::arg("grep", &ReadProjectFileArgs::grep,
                    "只返含该关键词的行（带行号，不区分大小写）；传了即 grep 模式。"),
      mcp_tool::arg("max_chars", &ReadProjectFileArgs::max_chars, "单次返回最大字符数，默认 40000。"));
};

struct WriteProjectFileArgs {
  FolderPath path;
  ProjectFile file;
  Content content;
  static constexpr const char* record_name = "WriteProjectFileArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("path", &WriteProjectFileArgs::path, "目标项目根目录绝对路径。"),
      mcp_tool::arg("file", &WriteProjectFileArgs::file, "相对项目根的文件路径（不存在会新建，父目录自动创建）。"),
      mcp_tool::arg("content", &WriteProjectFileArgs::content, "完整文件内容（UTF-8 无 BOM 写入；整体覆盖原文件）。"));
};

struct EditProjectFileArgs {
  FolderPath path;
  ProjectFile file;
  NonEmpty old_text;
  // Absent reads as the empty string, so leaving it out deletes the matched text.
  std::optional<std::string> new_text;
  std::optional<bool> replace_all;
  static constexpr const char* record_name = "EditProjectFileArgs";
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("path", &EditProjectFileArgs::path, "目标项目根目录绝对路径。"),
      mcp_tool::arg("file", &EditProjectFileArgs::file, "相对项目根的文件路径（必须已存在）。"),
      mcp_tool::arg("old_text", &EditProjectFileArgs::old_text, "要被替换的原文（需与文件中完全一致，含缩进/空白）。"),
      mcp_tool::arg("new_text", &EditProjectFileArgs::new_text, "替换成的新文（删除则传空串）。"),
      mcp_tool::arg("replace_all", &EditProjectFileArgs::replace_all,
                    "是否替换全部命中；默认 false（要求 old_text 唯一）。"));
};

// Bounds the whole answer of one listing, not each folder.
constexpr std::size_t kMaxEntries = 500;
constexpr std::uintmax_t kMaxReadBytes = 5 * 1024 * 1024;
constexpr std::uint64_t kDefaultMaxChars = 40000;

// Judges a bare name at any level and does not ask its kind: a plain file called "target" is left
// out too.
bool skipped_name(const std::string& n) {
  return n == "node_modules" || n == "target" || n == ".git" || n == "dist" || n == ".idea" || n == ".vscode";
}

// Resolves a tool's relative text against the root and turns a refusal into the ToolError that
// TRY_ASSIGN hands back. The tools below pass every file or sub-folder text through it before
// touching the target, and a new tool should too.
Result<stdfs::path, ToolError> file_argument(const stdfs::path& root, const std::string& file) {
  auto p = resolve_project_file(root, file);
  if (!p.ok()) return mcp_tool::tool_error_of(p.error());
  return *p;
}

// Adds the entries of dir to out, each folder followed directly by its own contents. With
// max_depth 2 the call at depth 0 lists the children, the call at 1 the grandchildren, and a call
// at 2 returns at once. All levels share out, so kMaxEntries holds for the whole tree and a large
// early folder can use it up.
void walk(const stdfs::path& root, const stdfs::path& dir, std::uint64_t max_depth, std::uint64_t depth, Json& out) {
  if (depth >= max_depth || out.size() >= kMaxEntries) return;
  std::error_code ec;
  std::vector<stdfs::directory_entry> entries;
  // A folder that cannot be read sets ec and ends this loop; it stays listed with whatever entries
  // were read, and the walk goes on with its neighbours.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory order is unspecified; sorting makes answers repeatable and settles which entries get
  // in before the limit.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    if (skipped_name(e.path().filename().string())) continue;
    std::error_code ec2;
    // Follows links, so a link to a folder counts as a folder; hence the check of its real target
    // before it is entered.
    bool is_dir = e.is_directory(ec2);
    out.push_back(Json{{"dir", is_dir}, {"path", relative_text(e.path(), root)}});
    // Its path shows the name's bad bytes as U+FFFD and names no file: said, so that no call is made with it.
    if (!text::is_valid_utf8(e.path().filename().native())) out.back()["name_not_utf8"] = true;
    if (out.size() >= kMaxEntries) return;
    if (!is_dir) continue;
    // A linked folder is entered only when it stays inside the project.
    auto target = stdfs::canonical(e.path(), ec2);
    // A folder whose target cannot be resolved is listed but not entered. A link back to a parent
    // folder inside the project passes this test; the depth limit is what ends such a loop.
    if (ec2 || !lies_under(target, root)) continue;
    walk(root, e.path(), max_depth, depth + 1, out);
    // Without this second test the loop would push entry 501 after a nested call had stopped at
    // 500.
    if (out.size() >= kMaxEntries) return;
  }
}

// Lists from the root or from sub; entry paths are relative to the project root either way, so
// they can be passed on as the file argument of the other tools. A count of 500 means the limit
// was reached.
ToolResult list_project_dir(const mcp_tool::ToolContext&, const ListProjectDirArgs& a) {
  TRY_ASSIGN(auto root, root_argument(a.path));
  const auto& requested = a.depth;
  // Absent gives 2, 0 gives 1, 3 stays 3 and 9 becomes 4; the answer carries the depth used, so
  // the caller can see an adjustment.
  std::uint64_t depth = !requested ? 2 : *requested == 0 ? 1 : std::min<std::uint64_t>(*requested, 4);
  const std::string sub = cleared_or(a.sub).value_or("");
  stdfs::path dir = root;
  auto trimmed = text::trim(sub);
  if (!trimmed.empty() && trimmed != ".") {
    TRY_ASSIGN(dir, file_argument(root, sub));
  }
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return mcp_tool::tool_error_of(broker_missing("不是目录: " + sub));
  Json entries = Json::array();
  walk(root, dir, depth, 0, entries);
  return Json{{"base", relative_text(dir, root)},
              {"count", entries.size()},
              {"depth", depth},
              {"entries", std::move(entries)},
              {"note", "path 相对项目根；dir=true 是目录。用 read_project_file 读文件。"}};
}

// The lines are views, so text must outlive them. The line end is dropped, and a final newline
// opens no further line: "a\r\nb\n" gives "a" and "b", and an empty text gives none. The line
// numbers of grep and totalLines both rest on this.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The characters [from, from + count) of a UTF-8 text.
std::string char_window(std::string_view text, std::uint64_t from, std::uint64_t count) {
  // i is a byte offset and seen the characters passed; both carry over between the two calls, so
  // advance takes a total, not a step. For "aéb" with from 1 and count 1, the first call stops at
  // byte 1 and the second at byte 3, which returns the two bytes of "é". A text that ends early
  // yields what is left.
  std::size_t i = 0, seen = 0;
  auto advance = [&](std::uint64_t n) {
    while (i < text.size() && seen < n) {
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      ++seen;
    }
  };
  advance(from);
  auto start = i;
  advance(from + count);
  return std::string(text.substr(start, i - start));
}

// Loads the whole file, then answers in one of two ways: a grep that is not blank gives the
// matching lines with their numbers, anything else a window of characters. Existence, kind and
// size are checked before the content is loaded, and UTF-8 validity before characters are counted
// or cut, since char_window finds its borders by the lead bytes.
ToolResult read_project_file(const mcp_tool::ToolContext&, const ReadProjectFileArgs& a) {
  TRY_ASSIGN(auto root, root_argument(a.path));
  const std::string& file = a.file;
  TRY_ASSIGN(auto path, file_argument(root, file));
  std::error_code ec;
  auto st = stdfs::status(path, ec);
  if (ec || !stdfs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return mcp_tool::tool_error_of(broker_missing("读不到文件 " + file + ": " + AppError::io_message(ec)));
  }
  if (!stdfs::is_regular_file(st)) return mcp_tool::tool_error_of(broker_missing("不是文件: " + file + "（用 list_project_dir 看目录）"));
  auto size = stdfs::file_size(path, ec);
  if (!ec && size > kMaxReadBytes)
    return ToolError{ToolError::Kind::Error, "文件过大（" + std::to_string(size) + " 字节，上限 5MB）：请用 grep 过滤或分页读取"};
  auto body = fs::read_file(path);
  if (!body.ok()) return ToolError{ToolError::Kind::Error, "读取失败（可能是二进制文件）: " + body.error().message()};
  if (!text::is_valid_utf8(*body))
    return ToolError{ToolError::Kind::Error, "读取失败（可能是二进制文件）: stream did not contain valid UTF-8"};
  auto lines = split_lines(*body);
  std::uint64_t max_chars = a.max_chars.value_or(0);
  if (max_chars == 0) max_chars = kDefaultMaxChars;
  const auto& grep = a.grep;
  if (grep && !text::trim(*grep).empty()) {
    // Folded as given, blanks included: only the test above trims, so " id" looks for the leading
    // blank as well.
    auto needle = text::fold_case(*grep);
    std::string joined;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (text::fold_case(lines[i]).find(needle) == std::string::npos) continue;
      if (matched++) joined += "\n";
      joined += std::to_string(i + 1) + ": " + std::string(lines[i]);
    }
    // Cut after the search, so matched still counts every matching line when truncated is true and
    // the content holds fewer.
    auto [content, truncated] = truncate_chars(joined, max_chars);
    return Json{{"content", content}, {"file", file},         {"grep", *grep},          {"matched", matched},
                {"mode", "grep"},     {"totalLines", lines.size()}, {"truncated", truncated}};
  }
  std::uint64_t page = a.page.value_or(0);
  if (page == 0) page = 1;
  std::uint64_t page_size = a.page_size.value_or(0);
  // Never 0 from here on, since max_chars was raised from 0 above; the division below depends on
  // it.
  if (page_size == 0) page_size = max_chars;
  auto total = char_count(*body);
  // A page that starts past the end reads as empty.
  bool past_end = page - 1 > total / page_size;
  // With total 100 and page_size 40, page 3 starts at 80 and returns 20 characters with hasMore
  // false; page 4 is past the end, as 3 > 100 / 40 = 2. Both factors fit in 32 bits, so the 64-bit
  // products cannot overflow.
  std::string content = past_end ? "" : char_window(*body, (page - 1) * page_size, page_size);
  bool has_more = !past_end && page * page_size < total;
  return Json{{"content", content},   {"file", file},     {"hasMore", has_more}, {"mode", "page"},
              {"page", page},         {"pageSize", page_size}, {"totalChars", total}, {"totalLines", lines.size()}};
}

// Takes content as the complete new file. The target is checked before the parent folders are
// made, so a call refused by those checks leaves no new folders behind.
ToolResult write_project_file(const mcp_tool::ToolContext&, const WriteProjectFileArgs& a) {
  const std::string& file = a.file;
  const std::string& content = a.content;
  TRY_ASSIGN(auto root, root_argument(a.path));
  TRY_ASSIGN(auto path, file_argument(root, file));
  // The kind of file a write may replace, as every row's file argument is
  // judged: a FIFO or socket in the project stays what it is.
  if (auto kind = check_local_path(path.string(), PathKind::file, false); !kind.ok())
    return ToolError{ToolError::Kind::Error, file + ": " + kind.error().text()};
  std::error_code ec;
  // Read before the write, since afterwards the file exists in either case.
  bool created = !stdfs::exists(path, ec);
  if (stdfs::is_directory(path, ec)) return mcp_tool::tool_error_of(broker_missing("不是文件: " + file + "（用 list_project_dir 看目录）"));
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return ToolError{ToolError::Kind::Error, "创建父目录失败: " + AppError::io_message(ec)};
  // Whole-file replacement through a temporary file and a rename, so a
  // failure never leaves half a file; no backup copy is left in the project.
  fs::AtomicWriteOptions opts;
  opts.backup = false;
  if (auto w = fs::write_file_atomic(path, content, opts); !w.ok())
    return ToolError{ToolError::Kind::Error, "写入失败: " + w.error().message()};
  return Json{{"bytesWritten", content.size()},
              {"created", created},
              {"file", file},
              {"note", created ? "已新建文件" : "已覆盖原文件"}};
}

// Replaces exact bytes, with no allowance for case, blanks or line ends: a "\n" in old_text does
// not match a "\r\n" in the file. All matches are found and counted before anything is written, so
// a refused edit leaves the file as it was.
ToolResult edit_project_file(const mcp_tool::ToolContext&, const EditProjectFileArgs& a) {
  const std::string& file = a.file;
  const std::string& old_text = a.old_text;
  const std::string new_text = a.new_text.value_or("");
  bool replace_all = a.replace_all.value_or(false);
  TRY_ASSIGN(auto root, root_argument(a.path));
  TRY_ASSIGN(auto path, file_argument(root, file));
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec))
    return mcp_tool::tool_error_of(broker_missing("文件不存在: " + file + "（新建请用 write_project_file）"));
  auto body = fs::read_file(path);
  if (!body.ok() || !text::is_valid_utf8(*body))
    return ToolError{ToolError::Kind::Error, "读取失败: " + (body.ok() ? std::string("stream did not contain valid UTF-8")
                                                        : body.error().message())};
  std::vector<std::size_t> hits;
  // Continues after each match, so matches do not overlap: "aa" in "aaaa" is found at 0 and 2, not
  // at 1. The step is the length of old_text, which must not be empty, or the search would find
  // the same offset forever.
  for (auto at = body->find(old_text); at != std::string::npos; at = body->find(old_text, at + old_text.size()))
    hits.push_back(at);
  if (hits.empty()) return mcp_tool::tool_error_of(broker_missing("未找到要替换的 oldText（注意缩进/空白需与文件完全一致）"));
  if (hits.size() > 1 && !replace_all)
    return ToolError{ToolError::Kind::Error, "oldText 命中 " + std::to_string(hits.size()) +
                                  " 处，不唯一：请扩大上下文使其唯一，或传 replaceAll=true"};
  // Built from offsets in the unchanged body, so a new_text that contains old_text is not replaced
  // again. Replacing "-" by "--" in "a-b-c" has hits 1 and 3: the loop appends "a", "--", "b",
  // "--", and the tail "c" follows after it.
  std::string out;
  std::size_t from = 0;
  for (auto at : hits) {
    out.append(*body, from, at - from);
    out += new_text;
    from = at + old_text.size();
  }
  out.append(*body, from, std::string::npos);
  fs::AtomicWriteOptions opts;
  opts.backup = false;
  if (auto w = fs::write_file_atomic(path, out, opts); !w.ok())
    return ToolError{ToolError::Kind::Error, "写入失败: " + w.error().message()};
  // Without replace_all this point is reached with exactly one hit, so 1 is the true count.
  return Json{{"file", file}, {"replaced", replace_all ? hits.size() : 1}};
}

}  // namespace

// The descriptions restate rules kept in the code above, such as the depth range 1-4 and the
// folders skipped; change both together.
void register_file_tools(mcp_tool::ToolRegistry& registry) {
  registry.add(
      mcp_tool::tool<ListProjectDirArgs>(
          "list_project_dir",
          "列目标项目的目录树（相对项目根，自动跳过 node_modules/target/.git/dist）。理解项目结构、定位文件时用。返回 "
          "{ base, depth, entries:[{path, dir}] }。sub 指定子目录，depth 1-4(默认 2)。"),
      list_project_dir, mcp_tool::kProjectToolAccess);
  registry.add(mcp_tool::tool<ReadProjectFileArgs>(
                   "read_project_file",
                   "读目标项目里的任意文件（源码也读，相对项目根路径，如 src/main.cpp）。token "
                   "友好：默认按字符窗口分页(page/pageSize)，传 grep 则只返含该关键词的行(带行号)。返回 { file, mode, "
                   "totalChars/totalLines, content, hasMore/matched }。默认拦截 .git/.env/密钥等敏感文件。"),
               read_project_file, mcp_tool::kProjectToolAccess);
  registry.add(mcp_tool::tool<WriteProjectFileArgs>(
                   "write_project_file",
                   "写/新建目标项目里的文件（改动型；整体覆盖，父目录自动建，UTF-8 无 BOM）。改少量内容请优先用 "
                   "edit_project_file（更安全，不会误丢其它内容）。file 为相对项目根路径。返回 { file, created, "
                   "bytesWritten }。"),
               write_project_file, mcp_tool::kProjectToolAccess);
  registry.add(
      mcp_tool::tool<EditProjectFileArgs>("edit_project_file",
                                          "精确替换目标项目某文件里的一段文本（改动型，推荐的改码方式）。oldText "
                                          "需与文件内容完全一致(含缩进/空白)且默认唯一；不唯一时扩大上下文或传 "
                                          "replaceAll=true。删除则 newText 传空。返回 { file, replaced }。"),
      edit_project_file, mcp_tool::kProjectToolAccess);
}

}  // namespace brinvel::project_broker
