#pragma once
// git's own messages in the person's language. Every git this program runs,
// here or on a host, speaks English (the runners fix its locale), so the same
// repository gives the same bytes wherever it lives and the readers of its
// output see one language. Where git's words are shown inside a failure they
// are put into the interface's language here, on this machine, from git's own
// message catalogue (the gettext .mo file the system's git package installs):
// a Chinese view reads git's own Chinese sentences, an English one git's
// English, whatever locale the program or the host runs under.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "database/interface_language.h"

namespace brinvel::git {

// One language's catalogue of git's messages.
class MessageCatalogue {
 public:
  // The catalogue in a gettext .mo file; nullopt when the file is missing,
  // unreadable or not a catalogue (its messages then stay git's English).
  static std::optional<MessageCatalogue> read(const std::filesystem::path& mo);
  // The system's catalogue of git's Chinese, read once; null without one.
  static const MessageCatalogue* chinese();

  // `english`, git's output, line by line in the catalogue's language: a
  // message git prints over several lines is matched whole, a line's
  // "fatal: ", "error: ", "warning: " or "hint: " is put in the language with
  // it, and the values git put into a message (a path, a revision) are kept.
  // A value git quotes may hold line breaks. A line the catalogue has no
  // entry for stays as git wrote it.
  std::string translate(std::string_view english) const;

  std::size_t size() const { return entries_.size(); }

  struct Entry;
  ~MessageCatalogue();
  MessageCatalogue(MessageCatalogue&&) noexcept;
  MessageCatalogue& operator=(MessageCatalogue&&) noexcept;

 private:
  MessageCatalogue();
  // The message `english` (a printf format) and its translation `words`;
  // left out when they cannot be read as patterns.
  void add(std::string_view english, std::string_view words);
  std::optional<std::string> translate_message(std::string_view message) const;
  // translate without the joining of a quoted value's lines.
  std::string translate_lines(std::string_view english) const;
  std::vector<std::unique_ptr<Entry>> entries_;
  // The entries by their lines and their first byte (kValueFirst for one
  // that begins with a value), and those with a list of names, which match
  // messages longer than themselves: a line is tried against a few hundred
  // patterns, not every one.
  static constexpr std::size_t kValueFirst = 256;
  static std::size_t bucket(std::size_t lines, std::size_t first) { return lines * 512 + first; }
  std::unordered_map<std::size_t, std::vector<const Entry*>> index_;
  std::vector<const Entry*> spanning_;
  std::size_t longest_ = 1;  // lines of the longest message
  // The leads git puts before a line, each with its words in the language.
  std::vector<std::pair<std::string, std::string>> leads_;
  // Whether push's and fetch's ref lines, which no catalogue holds whole,
  // are worded in Chinese (the system's Chinese catalogue's).
  bool ref_lines_ = false;
};

// git's output with the words it passes on from libcurl, the system and the
// resolver (English, whatever the view) put into this program's own: curl's
// sentence as the program words a failed request of its own with that code,
// a system's or resolver's description with its number. Each line keeps
// git's own words around them; failure words, as the words of ours in them are.
FailureText in_own_words(std::string_view english);

// git's output shown inside a failure, in `language` (its library words in
// the program's own, see in_own_words): English is git's own
// text; Chinese is the system catalogue's, else git's English.
FailureText in_language(std::string_view english, db::Language language);

}  // namespace brinvel::git
