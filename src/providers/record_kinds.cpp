/*
 * Sorts record kinds by a layout's lists and keeps count of those the layout does not name. A
 * RecordTally asks its RecordLayout about each kind, and the counts end up in one line of text for
 * the reader.
 */
#include "providers/record_kinds.h"

#include <algorithm>

namespace brinvel::providers {

RecordLayout::RecordLayout(std::string_view agent, std::initializer_list<std::string_view> read,
                           std::initializer_list<std::string_view> bookkeeping,
                           std::initializer_list<std::string_view> usage)
    : agent_(agent), read_(read), bookkeeping_(bookkeeping), usage_(usage) {}

bool RecordLayout::carries_usage(std::string_view kind) const {
  return std::find(usage_.begin(), usage_.end(), kind) != usage_.end();
}

RecordUse RecordLayout::use_of(std::string_view kind) const {
  // The read list is searched first, so a kind present in both lists counts as Read.
  if (std::find(read_.begin(), read_.end(), kind) != read_.end()) return RecordUse::Read;
  if (std::find(bookkeeping_.begin(), bookkeeping_.end(), kind) != bookkeeping_.end()) return RecordUse::Bookkeeping;
  return RecordUse::Unnamed;
}

RecordUse RecordTally::note(std::string_view kind) {
  auto use = layout_->use_of(kind);
  if (use == RecordUse::Unnamed) {
    ++unread_;
    // A record without a kind is named by its absence.
    ++kinds_[kind.empty() ? std::string("?") : std::string(kind)];
  }
  return use;
}

// Adds total and per-kind counts together, which keeps unread_ equal to the sum over kinds_.
void RecordTally::merge(const RecordTally& other) {
  unread_ += other.unread_;
  for (const auto& [k, n] : other.kinds_) kinds_[k] += n;
}

// Kinds come in the map's sorted order: {"?": 1, "foo": 2} is listed as "? ×1, foo ×2".
std::string unread_records_note(std::uint64_t n, const std::map<std::string, std::uint64_t>& kinds) {
  std::string names;
  for (const auto& [k, count] : kinds) {
    if (!names.empty()) names += ", ";
    names += k + " ×" + std::to_string(count);
  }
  return "── 未读的记录 " + std::to_string(n) + " 条（" + names + "） ──";
}

std::optional<std::string> RecordTally::note_text() const {
  if (unread_ == 0) return std::nullopt;
  return unread_records_note(unread_, kinds_);
}

}  // namespace brinvel::providers
