#include "ssh/output_fence.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/uuid.h"

namespace brinvel::ssh {

namespace {

// What a stream's chatter may hold before the mark; the tail is kept.
constexpr std::size_t kHeldChatter = 65536;
// What is kept after the tail mark: its ending, never the chatter after it.
constexpr std::size_t kKeptAfterTail = 32;

// A printf of a mark; marks hold only letters, digits, ':' and '-'.
std::string print_mark(const std::string& mark, bool to_stderr) {
  return "printf '%s' '" + mark + "'" + (to_stderr ? " >&2" : "");
}

}  // namespace

CommandMarks new_command_marks() {
  const std::string id = uuid::new_v4();
  return {":brinvel-output-" + id + ":", ":brinvel-end-" + id + ":", ":brinvel-input-" + id + ":"};
}

std::string input_preamble(const CommandMarks& marks) { return "\n" + marks.input + "\n"; }

std::string fenced_command(const CommandMarks& m, const std::string& command, bool with_input) {
  std::string script = "unset CDPATH\n";
  // HOME from the account's entry, as bash's ~ finds it when HOME is unset.
  script += "if [ -z \"${HOME:-}\" ]; then HOME=$(getent passwd \"$(id -u)\" 2>/dev/null | cut -d: -f6); export HOME; fi\n";
  // sshd gives a command pipes (or sockets), one per stream. Anything else on
  // standard output, or both streams on one pipe, is a start-up file's
  // redirection (sockets are not compared: some systems give every socket
  // the same inode). Where /dev/fd is missing the runner still sees a stream
  // that never showed its head mark. It is told on the error stream alone,
  // which is the channel's (or, after `exec 2>&1`, its output's), so nothing
  // lands in a file standard output was sent to.
  script += "if [ -d /dev/fd ] && { { [ ! -p /dev/fd/1 ] && [ ! -S /dev/fd/1 ]; } || { [ -p /dev/fd/1 ] && [ /dev/fd/1 -ef /dev/fd/2 ]; }; }; then " +
            print_mark(m.head, true) + "; printf '%s%s:' '" + m.tail + "' " + std::string(kOutputMovedEnding) +
            " >&2; exit 125; fi\n";
  if (with_input)
    script += "IFS= read -r l || l=\n"
              "if [ \"$l\" != '" + m.input + "' ]; then IFS= read -r l || l=; fi\n"
              "if [ \"$l\" != '" + m.input + "' ]; then " + print_mark(m.head, false) + "; " + print_mark(m.head, true) +
              "; printf '%s%s:' '" + m.tail + "' " + std::string(kInputTakenEnding) + "; " + print_mark(m.tail, true) +
              "; exit 125; fi\n";
  script += print_mark(m.head, false) + "; " + print_mark(m.head, true) + "\n(\n" + command +
            "\n)\ns=$?\nprintf '%s%s:' '" + m.tail + "' \"$s\"; " + print_mark(m.tail, true) + "\nexit \"$s\"\n";
  return sh_script_line(script);
}

Status<> fits_login_shell(const std::string& line) {
  if (line.size() > kMaxFencedLine)
    return err("命令行过长（" + std::to_string(line.size()) + " 字节，上限 " + std::to_string(kMaxFencedLine) + "）");
  return ok_unit();
}

std::string sh_script_line(const std::string& script) {
  // Base64 has no character any shell treats specially inside single quotes,
  // and the word decodes under /bin/sh, which every host has. openssl stands
  // in where base64 is missing.
  const std::string b = encoding::base64_encode(script);
  return "exec /bin/sh -c 'PATH=\"${PATH:+$PATH:}/usr/bin:/bin\"; b=" + b +
         "; eval \"$(printf %s \"$b\" | base64 -d 2>/dev/null || printf %s \"$b\" | openssl base64 -d -A)\"'";
}

std::string_view OutputFence::feed(std::string_view piece) {
  if (ended_) {
    if (after_.size() < kKeptAfterTail) after_.append(piece.substr(0, kKeptAfterTail - after_.size()));
    return {};
  }
  std::string data;
  if (!passed_) {
    held_.append(piece);
    const auto at = held_.find(head_);
    if (at == std::string::npos) {
      // Keep enough to find a mark split between two pieces, and a bounded tail.
      if (held_.size() > kHeldChatter + head_.size()) held_.erase(0, held_.size() - kHeldChatter - head_.size());
      return {};
    }
    passed_ = true;
    data = held_.substr(at + head_.size());
    held_.clear();
    held_.shrink_to_fit();
  } else {
    data = std::move(held_);
    held_.clear();
    data.append(piece);
  }
  if (const auto at = data.find(tail_); at != std::string::npos) {
    ended_ = true;
    after_ = data.substr(at + tail_.size(), kKeptAfterTail);
    rest_ = data.substr(0, at);
    return rest_;
  }
  // The end of the data may be the start of a tail mark split between pieces.
  std::size_t keep = std::min(data.size(), tail_.size() - 1);
  while (keep > 0 && data.compare(data.size() - keep, keep, tail_, 0, keep) != 0) --keep;
  held_ = data.substr(data.size() - keep);
  data.resize(data.size() - keep);
  rest_ = std::move(data);
  return rest_;
}

std::string OutputFence::unfenced_rest() {
  if (passed_) return {};
  std::string out;
  out.swap(held_);
  return out;
}

std::string OutputFence::held_output() {
  if (!passed_ || ended_) return {};
  std::string out;
  out.swap(held_);
  return out;
}

std::optional<std::string> OutputFence::ending() const {
  if (!ended_) return std::nullopt;
  const auto colon = after_.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return after_.substr(0, colon);
}

std::optional<int> OutputFence::status() const {
  auto e = ending();
  if (!e || e->empty() || e->size() > 3 || !std::all_of(e->begin(), e->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(*e);
}

}  // namespace brinvel::ssh
