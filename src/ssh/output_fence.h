#pragma once
// One command on a host, whatever the account's login shell is, and its
// output without what that shell says around it. sshd hands every command
// to the login shell (bash, dash, zsh, fish, tcsh...) after its start-up
// files ran with whatever options they set, and those files (an `echo`, a
// banner, an EXIT trap) print on either stream before and after the command.
//
// The login shell is given words every shell reads alike: `exec /bin/sh -c`
// with one single-quoted word holding only the base64 of a script, so the
// command always runs under /bin/sh with a fresh option state. That script
// prints a head mark on both streams, runs the command in a subshell (its
// `exit` ends only that), and prints a tail mark on both streams with the
// command's exit status on standard output. Each stream passes on only what
// lies between its marks.
//
// When the command has input, the channel's standard input carries an empty
// line and an input mark ahead of it: a start-up file that reads one line
// takes the empty one, and a script that finds no mark in the first two
// lines says the input was taken before the command ran, and runs nothing.
//
// A start-up file may also have moved the shell's streams (`exec >/dev/null`,
// `exec 1>&2`, `exec 2>&1`, output into a log file): the command's output
// would then be lost or mixed with its errors. The script looks at where its
// standard output goes before anything runs, and says so on whichever stream
// still reaches the channel instead of running the command. It also gives
// the command the account's HOME when a start-up file unset it (every
// "$HOME/..." path would otherwise name a folder of /), and the usual system
// folders after the login shell's PATH, so the script decodes and its tools
// are found whatever PATH a start-up file left.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel::ssh {

// The marks of one command, random for each, so no start-up file prints them.
struct CommandMarks {
  std::string head;
  std::string tail;
  std::string input;
};
CommandMarks new_command_marks();

// The longest line the login shell is given: Linux takes no longer single
// argument (sshd passes the line as one).
inline constexpr std::size_t kMaxFencedLine = 131071;
// A line past kMaxFencedLine is refused before it reaches the host: sshd
// could not start the login shell with it.
Status<> fits_login_shell(const std::string& line);

// What a login shell of any family is given to have /bin/sh run `script`:
// `exec /bin/sh -c` and one single-quoted word that holds the script only as
// base64, which no shell reads otherwise inside single quotes (fish reads
// backslashes there, tcsh cannot hold a newline). The system folders follow
// the shell's PATH, so the word decodes whatever PATH a start-up file left.
// Every line a host's login shell reads is made by it.
std::string sh_script_line(const std::string& script);

// What the login shell is given for `command`. `with_input`: the script
// looks for input_preamble() on its standard input before anything runs.
std::string fenced_command(const CommandMarks& marks, const std::string& command, bool with_input);
// What goes on standard input ahead of the command's own input.
std::string input_preamble(const CommandMarks& marks);
// The ending the tail mark carries when the input was taken before the
// command could read it (a start-up file that reads standard input).
inline constexpr std::string_view kInputTakenEnding = "input";
// The ending the tail mark carries when standard output does not reach the
// channel on a stream of its own (a start-up file redirected it).
inline constexpr std::string_view kOutputMovedEnding = "moved";

// One stream of a fenced command.
class OutputFence {
 public:
  OutputFence(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) {}
  // What of `piece` belongs to the command (nothing before the head mark nor
  // from the tail mark on).
  std::string_view feed(std::string_view piece);
  // At the stream's end: when the head mark never came the command never ran,
  // and what the shell printed is all there is to tell (its last 64 KiB).
  std::string unfenced_rest();
  // At the stream's end when the tail mark never came (the command was cut
  // short): the last bytes held back in case they began the mark.
  std::string held_output();
  bool passed() const { return passed_; }
  // The tail mark has come: the command's output on this stream is whole.
  bool ended() const { return ended_; }
  // What the script wrote right after the tail mark, up to its ':' (the exit
  // status on standard output); none until it has come whole.
  std::optional<std::string> ending() const;
  // The exit status the tail carried.
  std::optional<int> status() const;

 private:
  std::string head_;
  std::string tail_;
  bool passed_ = false;
  bool ended_ = false;
  std::string held_;
  std::string rest_;
  std::string after_;
};

}  // namespace brinvel::ssh
