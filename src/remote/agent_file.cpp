/*
 * Reads and edits one agent file through the same calls whether it lies on this machine or on a
 * host. `Where` picks the side: local files go through the `fs` helpers, remote ones through shell
 * scripts run by a `RemoteShell`. `edit_document` is `edit_text` with parsing before the change
 * and formatting after it, so both share one write path per side.
 */
#include "remote/agent_file.h"

#include "base/file_read.h"
#include "base/fs.h"
#include "base/json_access.h"
#include "base/text.h"

namespace brinvel::remote {

Result<Json> parse_document(const std::string& raw, const std::string& label) {
  return parse_settings_document(raw, "解析 " + label + " 失败: ");
}

std::string document_text(const Json& doc, bool final_newline) {
  // Invalid UTF-8 in a string is written as the replacement character instead of making the dump
  // throw.
  std::string s = sorted_keys(doc).dump(2, ' ', false, Json::error_handler_t::replace);
  if (final_newline) s.push_back('\n');
  return s;
}

namespace {

// The host's shell expands only our own fixed expressions; a user's path is
// one single-quoted word ("$HOME" at its start stays expandable).
std::string remote_word(const AgentFile& f) {
  if (f.remote_is_expression) return "\"" + f.remote + "\"";
  return remote_path_word(f.remote);
}

Result<std::optional<std::string>> remote_read(RemoteShell& shell, const AgentFile& f) {
  return shell.read_word_if_present(remote_word(f), f.remote);
}

// A temporary beside the target moved over it: the target is whole or
// untouched, and as private as the temporary (umask 077), its backup too.
Status<> remote_write(RemoteShell& shell, const AgentFile& f, const std::string& text) {
  const std::string word = remote_word(f);
  // A missing target passes, but a failed copy ends the chain before `mv`, so a file is not
  // replaced without its backup.
  const std::string backup =
      f.remote_backup ? "{ [ ! -f \"$p\" ] || { cp -p \"$p\" \"$p.bak\" && chmod 600 \"$p.bak\"; }; } && " : "";
  const std::string script = "umask 077; p=" + word +
                             "; mkdir -p \"$(dirname \"$p\")\" && t=\"$p.brinvel-tmp.$$\" && cat > \"$t\" && " +
                             received_whole_check(text.size()) + " && " + backup + "mv -f \"$t\" \"$p\" || { rm -f \"$t\"; exit 1; }";
  // `text` travels as the script's input, which `cat` stores, so it needs no quoting. If 800 of
  // 1200 bytes arrive, the length check removes the temporary, prints 800 to stderr and exits with
  // `kShortWriteStatus`; that is why `r.err` holds the count below.
  TRY_ASSIGN(auto r, shell.exec(script, text));
  if (r.status == -1) return err("远程写入 " + f.remote + " 未收到退出码：SSH 连接在写入过程中断开，文件未写入");
  if (r.status == kShortWriteStatus) return err(short_write_error(f.remote, r.err, text.size()));
  if (r.status != 0)
    return err("远程写入失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
  return ok_unit();
}

// An absent file becomes an empty object, which lets an edit create it; text that does not parse
// stays an error.
Result<Json> parse_existing(const std::optional<std::string>& text, const AgentFile& f) {
  if (!text) return Json::object();
  if (f.parse_failure) return parse_settings_document(*text, *f.parse_failure);
  return parse_document(*text, f.label);
}

}  // namespace

// A host that is not connected is an error and never falls back to the local path.
Result<std::optional<std::string>> read_text(const RemoteShells& hosts, const Where& w, const AgentFile& f) {
  if (w.is_remote()) {
    TRY_ASSIGN(auto shell, remote_shell_for(hosts, w.host()));
    return remote_read(*shell, f);
  }
  std::error_code ec;
  if (!stdfs::exists(f.local, ec)) return std::optional<std::string>{};
  auto text = fs::read_settings_file(f.local);
  if (!text.ok()) return err("读取 " + f.label + " 失败: " + text.error().text());
  return std::optional<std::string>(std::move(*text));
}

Result<Json> read_document(const RemoteShells& hosts, const Where& w, const AgentFile& f) {
  TRY_ASSIGN(auto text, read_text(hosts, w, f));
  return parse_existing(text, f);
}

Result<Json> read_document(RemoteShell& shell, const AgentFile& f) {
  TRY_ASSIGN(auto text, remote_read(shell, f));
  return parse_existing(text, f);
}

Status<> write_text(RemoteShell& shell, const AgentFile& f, const std::string& text) {
  return remote_write(shell, f, text);
}

Status<> edit_text(const RemoteShells& hosts, const Where& w, const AgentFile& f, const TextEdit& edit) {
  if (w.is_remote()) {
    TRY_ASSIGN(auto shell, remote_shell_for(hosts, w.host()));
    TRY_ASSIGN(auto text, remote_read(*shell, f));
    // A failing `edit` returns here, before anything is sent to the host.
    TRY_ASSIGN(auto next, edit(text));
    return remote_write(*shell, f, next);
  }
  fs::UpdateOptions options;
  options.write.new_file_mode = 0600;
  options.write.private_file = true;
  // The callback can run more than once, each time with the text as it then stands, so `edit` must
  // work from its argument and not rely on being called once.
  auto written = fs::update_file(
      f.local,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        TRY_ASSIGN(auto next, edit(current));
        return std::optional<std::string>(std::move(next));
      },
      options);
  if (!written.ok()) return written.error();
  return ok_unit();
}

// The document is parsed afresh on each run, so a repeated edit does not build on its own earlier
// changes. The whole text is rendered anew, so the file's former layout and member order are not
// kept.
Status<> edit_document(const RemoteShells& hosts, const Where& w, const AgentFile& f, const DocumentEdit& edit) {
  return edit_text(hosts, w, f, [&](const std::optional<std::string>& current) -> Result<std::string> {
    TRY_ASSIGN(Json doc, parse_existing(current, f));
    TRY(edit(doc));
    return document_text(doc, f.final_newline);
  });
}

}  // namespace brinvel::remote
