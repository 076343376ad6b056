#pragma once
// What one layout of an agent's session file holds, kind by kind: every
// kind of record is either read (the reader shows it, or decides from it
// what to show) or the agent's own bookkeeping (costs, snapshots, copies of
// its requests), declared once per layout. A reading notes every record's
// kind in a RecordTally; a kind the layout does not name is counted as it is
// passed over, and the reading says so where the conversation is shown, so a
// record a new release of the agent writes is never dropped without a word.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinvel::providers {

enum class RecordUse { Read, Bookkeeping, Unnamed };

class RecordLayout {
 public:
  // `agent` names whose layout it is; `read` and `bookkeeping` are the
  // kinds as the reader spells them (a kind may carry its subtype,
  // "system/api_error").
  // `usage` names the kinds whose records carry what a model call used (its
  // tokens), among the read and the bookkeeping ones, a kind refined by what
  // it holds where only some of its records carry it ("attachment/model_call"):
  // every reader of the agent's spend, the statistics' fast ones as the
  // session readers, counts these and no other.
  RecordLayout(std::string_view agent, std::initializer_list<std::string_view> read,
               std::initializer_list<std::string_view> bookkeeping, std::initializer_list<std::string_view> usage = {});
  std::string_view agent() const { return agent_; }
  RecordUse use_of(std::string_view kind) const;
  bool carries_usage(std::string_view kind) const;
  const std::vector<std::string_view>& usage_kinds() const { return usage_; }

 private:
  std::string_view agent_;
  std::vector<std::string_view> read_, bookkeeping_, usage_;
};

// The kinds one reading met that its layout does not name, with how many of
// each (in the order of their names).
class RecordTally {
 public:
  explicit RecordTally(const RecordLayout& layout) : layout_(&layout) {}
  // Notes one record; what the layout does with its kind.
  RecordUse note(std::string_view kind);
  std::uint64_t unread() const { return unread_; }
  const std::map<std::string, std::uint64_t>& unread_kinds() const { return kinds_; }
  // The line a reading ends with when it passed records over: none when it
  // read or declared every one.
  std::optional<std::string> note_text() const;
  void merge(const RecordTally& other);

 private:
  const RecordLayout* layout_;
  std::uint64_t unread_ = 0;
  std::map<std::string, std::uint64_t> kinds_;
};

// The line itself, for readers that carry the figures elsewhere (a host's).
std::string unread_records_note(std::uint64_t n, const std::map<std::string, std::uint64_t>& kinds);

}  // namespace brinvel::providers
