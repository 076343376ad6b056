/*
 * Runs commands on a remote host through the connection pool, and reads and writes whole files
 * there with shell scripts. Paths go through quote_remote_shell_path before they enter a command.
 * File contents travel as base64, on standard output when reading and on standard input when
 * writing, so neither the shell nor a text conversion can alter them. Reads and writes are judged
 * by the script's exit status, and a missing status counts as a broken transfer.
 */
#include "ssh/file_io.h"

#include <cctype>

#include "base/encoding.h"
#include "base/text.h"
#include "remote/shell.h"

namespace brinvel::ssh {

namespace {

using text::shell_single_quote;

// Closes the quoted string, adds an escaped quote and opens it again: it's becomes it'\''s. The
// caller supplies the outer quotes.
std::string escape_quotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out;
}

// Where the first invalid UTF-8 sequence starts.
std::size_t invalid_utf8_at(const std::string& b) {
  // Steps from character to character and returns the offset of the first bad one, or the size
  // when there is none: "ab" followed by the byte FF gives 2.
  std::size_t i = 0;
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    // The lead byte tells the length: C3 gives 2, E4 gives 3. A continuation byte in this place,
    // or F8 and above, gives 0 and is invalid.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > b.size() || !text::is_valid_utf8(std::string_view(b).substr(i, n))) return i;
    i += n;
  }
  return i;
}

// The length of `s` without a multi-byte character cut short at its end.
std::size_t complete_utf8_prefix(const std::string& s) {
  // Counts the continuation bytes at the end, at most three, to find the lead byte before them.
  // For "a" E4 BD, back is 1 and E4 needs 3 bytes where 2 are present, so the answer is 1, the
  // length of "a".
  std::size_t back = 0;
  while (back < 3 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
  // Empty, or continuation bytes only: there is no lead byte to wait for, so nothing is held back.
  if (back == s.size()) return s.size();
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > back + 1 ? s.size() - 1 - back : s.size();
}

}  // namespace

// Leaves the home directory for the host's shell to expand and quotes the rest literally: ~/my dir
// becomes "$HOME"/'my dir'. Other forms, such as ~name/x, are taken as literal paths.
std::string quote_remote_shell_path(const std::string& path) {
  if (text::starts_with(path, "$HOME/")) return "\"$HOME\"/'" + escape_quotes(path.substr(6)) + "'";
  if (text::starts_with(path, "~/")) return "\"$HOME\"/'" + escape_quotes(path.substr(2)) + "'";
  if (path == "$HOME" || path == "~") return "\"$HOME\"";
  return text::shell_single_quote(path);
}

// Joins the first count lines with "\n" and drops a carriage return at each line's end:
// "a\r\nb\nc" with count 2 gives "a\nb".
std::string first_lines(const std::string& text, std::size_t count) {
  std::string out;
  std::size_t at = 0;
  // at may equal the size: after a final newline one more, empty line is read, so "a\n" keeps its
  // newline if count allows.
  for (std::size_t i = 0; i < count && at <= text.size(); ++i) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (i) out += "\n";
    out += line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

Result<RemoteExecOutput> ssh_exec_collect(SshConnectionPool& pool, const std::string& host_id,
                                          const std::string& command) {
  // Checked before anything is sent, so an overlong command costs an error and not the shared
  // connection.
  if (command.size() > kMaxCommandBytes)
    return err("命令行过长 (" + std::to_string(command.size()) + " bytes > " +
               std::to_string(kMaxCommandBytes / 1024) +
               " KB)：SSH 命令行有 execve/传输层硬上限，超过会让服务端判定连接损坏并断开整条连接。大内容请改用 "
               "write_remote_file（走通道数据流）。");
  TRY_ASSIGN(auto r, pool.run(host_id, command, RunOptions{}));
  // A command that failed is still a successful Result; callers must look at the status. Real exit
  // codes are not negative, so -1 stands for none received.
  return RemoteExecOutput{text::lossy_utf8(r.out), text::lossy_utf8(r.err), r.status.value_or(-1)};
}

Result<RemoteExecOutput> ssh_exec_in_dir(SshConnectionPool& pool, const std::string& host_id,
                                         const std::string& directory, const std::string& command) {
  if (text::trim(directory).empty()) return ssh_exec_collect(pool, host_id, command);
  // The "--" keeps a directory that begins with a dash from being read as an option. The prefix
  // counts towards the length limit, because ssh_exec_collect measures the joined line.
  return ssh_exec_collect(pool, host_id, "cd -- " + quote_remote_shell_path(directory) + " && " + command);
}

// Returns both output streams as one text and leaves the status optional, unlike ssh_exec_collect.
// With progress set, the output is also passed on in pieces while the command runs.
Result<RemoteCombinedOutput> ssh_exec_combined(SshConnectionPool& pool, const std::string& host_id,
                                               const std::string& command, bool export_path,
                                               std::chrono::seconds limit,
                                               const std::function<void(const std::string&)>& progress) {
  std::string line = command;
  if (export_path) {
    // Without stored parameters, or with an empty path in them, the command runs with the PATH the
    // host gives it.
    auto params = pool.connect_params(host_id);
    if (params && !params->resolved_path.empty())
      line = "export PATH=" + text::shell_single_quote(params->resolved_path) + "; " + command;
  }
  RunOptions o;
  o.combined = true;
  o.limit = limit;
  // A character split between two pieces waits for the rest of its bytes.
  std::string pending;
  // The callback holds pending and progress by reference, so it may be used only while this call
  // lasts.
  if (progress)
    o.on_output = [&](std::string_view piece) {
      pending.append(piece);
      const std::size_t whole = complete_utf8_prefix(pending);
      // If E4 BD arrives first and A0 later, the first piece yields nothing and the second passes
      // on the complete character.
      if (whole == 0) return;
      progress(text::lossy_utf8(pending.substr(0, whole)));
      pending.erase(0, whole);
    };
  TRY_ASSIGN(auto r, pool.run(host_id, line, o));
  // No more bytes can come now, so a character that stayed incomplete is passed on as lossy text.
  // A failed run returns before this.
  if (progress && !pending.empty()) progress(text::lossy_utf8(pending));
  return RemoteCombinedOutput{text::lossy_utf8(r.out), r.status};
}

// True for regular files, also through a symbolic link, but not for directories. A missing file
// gives false; an error means the command could not be run.
Result<bool> ssh_remote_file_exists(SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
  RunOptions o;
  o.stop_at_eof = true;
  TRY_ASSIGN(auto r, pool.run(host_id, "[ -f " + quote_remote_shell_path(path) + " ] && echo YES || echo NO", o));
  return text::lossy_utf8(r.out).find("YES") != std::string::npos;
}

// Judges the status before it touches the output, since the output is the file only when the
// status is 0.
Result<std::string> decode_read_output(const std::string& path, const std::string& output,
                                       std::optional<int> status, const std::string& errors) {
  // The script's own exit status for a missing file: no output text decides.
  if (status == kMissingFileStatus) return err("远程文件不存在: " + path);
  if (status == kTooLargeFileStatus) {
    // The script prints the size last, so the last line is taken and anything start-up files
    // printed before it is passed over.
    auto lines = text::split(text::trim(output), '\n');
    return err("远程文件过大 (" + std::string(text::trim(lines.empty() ? std::string_view() : lines.back())) +
               " bytes > 8 MB)");
  }
  // Base64 cut short can still decode, so output without a status is refused instead of being
  // returned as a shorter file.
  if (!status) return err("远程读取 " + path + " 未收到退出码：SSH 连接在传输过程中断开，内容不完整");
  if (*status != 0)
    return err("远程读取失败 (exit=" + std::to_string(*status) + ")：" + first_lines(errors.empty() ? output : std::string(text::trim(errors))));
  // Encoders may wrap their lines or end with a newline; white space is no part of base64 and is
  // dropped.
  std::string compact;
  compact.reserve(output.size());
  for (char c : output)
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  auto bytes = encoding::base64_decode(compact);
  if (!bytes.ok()) return err("base64 解码失败: " + bytes.error().text());
  // The script measured the file before encoding it, and the file may have grown in between.
  if (bytes->size() > kMaxFileBytes)
    return err("远程文件过大 (" + std::to_string(bytes->size()) + " bytes > 8 MB)");
  return std::move(*bytes);
}

// The script tests for the file, then its size, then encodes it, with distinct exit statuses for
// the first two. It prefers base64 without line wrapping, then plain base64 with its newlines
// removed, and uses openssl where base64 does not answer --version. The output limit allows 4
// characters for each 3 bytes begun: 10 bytes need (10 + 2) / 3 * 4 = 16.
Result<std::string> ssh_read_remote_file_bytes(SshConnectionPool& pool, const std::string& host_id,
                                               const std::string& path) {
  const std::string q = quote_remote_shell_path(path);
  // A file over the limit is refused by its size before any of it travels.
  const std::string script = "[ -f " + q + " ] || exit " + std::to_string(kMissingFileStatus) + "; size=$(wc -c < " + q +
                             ") || exit 1; if [ \"$size\" -gt " + std::to_string(kMaxFileBytes) + " ]; then echo $size; exit " +
                             std::to_string(kTooLargeFileStatus) + "; fi; if base64 --version >/dev/null " +
                             std::string("2>&1; then base64 -w 0 -- ") + q + " 2>/dev/null || base64 -- " + q +
                             " | tr -d '\\n'; else openssl base64 -A < " + q + "; fi";
  // Only standard output carries the file: the host's shell start-up files
  // (or a chatty sshd) may print to standard error on every command.
  RunOptions o;
  // The base64 of the largest file read whole, and room for the shell's chatter.
  o.max_output = (kMaxFileBytes + 2) / 3 * 4 + 65536;
  TRY_ASSIGN(auto r, pool.run(host_id, script, o));
  return decode_read_output(path, text::lossy_utf8(r.out), r.status, text::lossy_utf8(r.err));
}

// Refuses invalid UTF-8 instead of replacing it, so text that is read here and written back later
// has not changed on the way.
Result<std::string> ssh_read_remote_file(SshConnectionPool& pool, const std::string& host_id,
                                         const std::string& path) {
  TRY_ASSIGN(auto bytes, ssh_read_remote_file_bytes(pool, host_id, path));
  if (!text::is_valid_utf8(bytes))
    return err("文件不是有效 UTF-8: invalid utf-8 sequence from index " + std::to_string(invalid_utf8_at(bytes)));
  return bytes;
}

// The temporary lies beside the target, so mv is a rename within one directory, and $$ gives each
// shell a name of its own. Missing parent directories are created. t starts empty so that a
// failure before the name is set removes nothing; a later failure removes the temporary.
Status<> ssh_write_remote_file(SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                               const std::string& content) {
  if (content.size() > kMaxFileBytes)
    return err("内容过大 (" + std::to_string(content.size()) + " bytes > 8 MB)");
  // The base64 arrives on standard input; the temporary replaces the file only
  // when it holds every byte that was sent.
  const std::string script =
      "t=; p=" + quote_remote_shell_path(path) + " && d=$(dirname -- \"$p\") && mkdir -p -- \"$d\" && t=\"$p.tmp.$$\" && "
      "if command -v base64 >/dev/null 2>&1; then base64 -d > \"$t\"; else openssl base64 -d -A > \"$t\"; fi && " +
      remote::received_whole_check(content.size()) + " && mv -- \"$t\" \"$p\" || { [ -z \"$t\" ] || rm -f -- \"$t\"; exit 1; }";
  RunOptions o;
  // Sent as input, the content is not bound by the length limit of a command line.
  o.input = encoding::base64_encode(content);
  TRY_ASSIGN(auto r, pool.run(host_id, script, o));
  // Without a status nothing confirms that the mv took place, so the call reports a failure.
  if (!r.status) return err("远程写入 " + path + " 未收到退出码：SSH 连接在写入过程中断开，文件未写入");
  // Tested before the general case, which would otherwise hide that the content arrived
  // incomplete.
  if (*r.status == remote::kShortWriteStatus) return err(remote::short_write_error(path, r.err, content.size()));
  if (*r.status != 0)
    return err("远程写入失败 (exit=" + std::to_string(*r.status) + ")：" + std::string(text::trim(text::lossy_utf8(r.err))));
  return ok_unit();
}

}  // namespace brinvel::ssh
