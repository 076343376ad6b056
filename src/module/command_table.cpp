/*
 * Keeps the command rows in registration order beside an index from name to position, and words
 * the errors for arguments and state a command cannot get. insert adds a row and its index entry
 * together, add_all merges another table through it, and find resolves a name by the index. A
 * RowRef adjusts a row after it was added, and describe and describe_types render the rows as
 * Json.
 */
#include "module/command_table.h"

#include "base/json_access.h"
#include "base/log.h"
#include "base/value_refused.h"

namespace brinvel::commands {

Reply Reply::json(const Json& value) { return {Type::Json, compact_json(value)}; }

// not words: the failure's wire form for the page, written by its sink
std::string Reply::page_failure_text() const {
  // A page_failure that was set takes precedence; otherwise the wire form is made from the body.
  return page_failure.empty() ? page_wire(AppError(body)) : page_failure;
}

namespace detail {

// Goes through type_mismatch to share its opening. For key "id" of command "open" the text is
// "invalid args `id` for command `open`: command open missing required key id".
std::string missing_key(std::string_view command, std::string_view key) {
  return type_mismatch(command, key,
                       "command " + std::string(command) + " missing required key " + std::string(key));
}
std::string bytes_payload(std::string_view command, std::string_view key) {
  return type_mismatch(command, key,
                       "command " + std::string(command) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
}
namespace {
// What stands before the reason an argument was refused for.
std::string mismatch_head(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}
}  // namespace
std::string type_mismatch(std::string_view command, std::string_view key, std::string_view detail) {
  return mismatch_head(command, key) + std::string(detail);
}
AppError argument_failure(std::string_view command, std::string_view key, const AppError& cause) {
  FailureText text = mismatch_head(command, key) + cause.text();
  // Only a refused value gets the kArgumentRefused code and the data below, where the key and the
  // bare reason stand apart from the full sentence. For other causes just the text is carried
  // over, not their code.
  if (cause.code() != kValueRefused) return AppError(std::move(text));
  const Json data{{"key", std::string(key)}, {"reason", cause.text()}};
  return AppError::coded(kArgumentRefused, std::move(text)).with_data(compact_json(data));
}
std::string state_not_managed(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`: the program has not registered it yet";
}
std::string not_webview_window(std::string_view command) {
  return "command `" + std::string(command) + "`: the current web view is not a web-view window";
}
std::string window_gone(std::string_view command, std::string_view label) {
  return "command `" + std::string(command) + "`: the calling window `" + std::string(label) + "` no longer exists";
}

}  // namespace detail

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Inline: return "inline";
    case Kind::Task: return "task";
    case Kind::Blocking: return "blocking";
  }
  // Reached only by a value that none of the cases names. Leaving out a default lets the compiler
  // warn when a new Kind has no case.
  return "inline";
}

namespace detail {
// Lets a command take the table itself as a parameter. A null table becomes an error here, so the
// command does not have to test for it.
Result<const CommandTable*> decode_param(const TableCtx&, Ctx& c) {
  if (!c.env.table) return err(state_not_managed(c.inv.command, "table"));
  return c.env.table;
}
}  // namespace detail

// The row is looked up by position on each call, so the reference still works after more rows have
// been added to the same table. Returning *this allows the settings to be chained.
RowRef& RowRef::coded() {
  table_.entry(index_).wire = Wire::Coded;
  return *this;
}

RowRef& RowRef::on_failure(const char* prefix) {
  table_.entry(index_).failure_prefix = prefix;
  return *this;
}

RowRef& RowRef::without_setup() {
  table_.entry(index_).without_setup = true;
  return *this;
}

size_t CommandTable::insert(CommandEntry e) {
  // The size before the push is the position the row will take: with two rows present, the third
  // is indexed as 2 and lands there. Nothing may be added to entries_ between these steps.
  auto [it, fresh] = index_.emplace(e.name, entries_.size());
  if (!fresh) {
    log::error("brinvel_lib", "duplicate command name: " + e.name);
    // A name must be unique across all merged tables. A duplicate stops the program at once, as
    // one of the two commands could not be reached by name.
    std::abort();
  }
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

// Rows keep their order but get new positions in this table. `other` is emptied because its rows
// have been moved from, so a RowRef into it must not be used afterwards.
void CommandTable::add_all(CommandTable&& other) {
  for (auto& e : other.entries_) insert(std::move(e));
  other.entries_.clear();
  other.index_.clear();
}

Json CommandTable::describe() const {
  Json rows = Json::array();
  for (const auto& e : entries_) {
    Json row;
    row["name"] = e.name;
    row["kind"] = std::string(kind_name(e.kind));
    row["args"] = e.arg_keys;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json CommandTable::describe_types() const {
  // describe gives one row per entry in the same order, which is why rows[i] belongs to
  // entries_[i]. Entries without a describe_types function keep the plain row.
  Json rows = describe();
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].describe_types) entries_[i].describe_types(entries_[i].arg_keys, rows[i]);
  return rows;
}

// Answers null for an unknown name. The pointer leads into entries_, so look commands up after
// registration is done and do not keep it across an insert, which may move the rows.
const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

}  // namespace brinvel::commands
