/*
 * Keeps the pet's remembered facts in the pet_memory table. Input arrives as JSON through
 * decode_memory_input, which checks types, and create_memory then trims the text and stores it
 * once per distinct content. Listing and counting use the read connection, changes the main one,
 * each under that connection's lock.
 */
#include "pet/memory.h"

#include "base/text.h"
#include "base/uuid.h"
#include "database/record_row.h"

namespace brinvel::pet {

Json to_json(const PetMemory& m) { return Json(m); }

Result<CreatePetMemoryInput> decode_memory_input(const Json& j) {
  if (!j.is_object()) return err(std::string("invalid type: expected struct CreatePetMemoryInput"));
  CreatePetMemoryInput in;
  auto c = j.find("content");
  // Null counts as missing here; an empty string passes and is refused later by create_memory,
  // after trimming.
  if (c == j.end() || c->is_null()) return err(std::string("missing field `content`"));
  if (!c->is_string()) return err(std::string("invalid type for `content`: expected a string"));
  in.content = c->get<std::string>();
  if (auto s = j.find("source"); s != j.end() && !s->is_null()) {
    if (!s->is_string()) return err(std::string("invalid type for `source`: expected a string"));
    in.source = s->get<std::string>();
  }
  if (auto p = j.find("pinned"); p != j.end() && !p->is_null()) {
    if (!p->is_boolean()) return err(std::string("invalid type for `pinned`: expected a boolean"));
    in.pinned = p->get<bool>();
  }
  return in;
}


Result<std::vector<PetMemory>> list_memories(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  // Pinned rows come first, and within each group the newest first.
  TRY_ASSIGN(db::Statement st, guard->prepare("SELECT " + db::record_column_list<PetMemory>() +
                                              " FROM pet_memory ORDER BY pinned DESC, created_at DESC"));
  return db::read_records<PetMemory>(st);
}

Result<std::int64_t> count_memories(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  return guard->query_int64("SELECT COUNT(*) FROM pet_memory");
}

Result<PetMemory> create_memory(const db::Database& db, const CreatePetMemoryInput& in) {
  // The trimmed text is what gets compared and stored, so " likes tea " and "likes tea" are one
  // fact.
  auto content = std::string(text::trim(in.content));
  if (content.empty()) return AppError::invalid_input("记忆内容不能为空");
  // Searches through list_memories, which takes the read connection's lock; it is called after the
  // block below has released the main one.
  auto find = [&](auto pred) -> Result<std::optional<PetMemory>> {
    TRY_ASSIGN(auto all, list_memories(db));
    for (auto& m : all)
      if (pred(m)) return std::optional<PetMemory>(std::move(m));
    return std::optional<PetMemory>();
  };
  // The duplicate check and the insert run under the main connection's lock,
  // so two creations of the same fact cannot both insert.
  std::string id;
  {
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    TRY_ASSIGN(auto same, guard->query_int64("SELECT COUNT(*) FROM pet_memory WHERE content = ?1", content));
    // On a duplicate, id stays empty, which is the signal tested below. The existing row is then
    // returned as it stands: the source and pinned of the new input are not applied to it.
    if (same == 0) {
      id = uuid::new_v4();
      TRY(guard->execute("INSERT INTO pet_memory (id, content, source, pinned) VALUES (?1, ?2, ?3, ?4)", id, content,
                         in.source.value_or("auto"), std::int64_t(in.pinned.value_or(false) ? 1 : 0)));
    }
  }
  if (id.empty()) {
    TRY_ASSIGN(auto existing, find([&](const PetMemory& m) { return m.content == content; }));
    if (existing) return *existing;
    return AppError::other("记忆创建后读取失败");
  }
  // Read back instead of built from the input, because the insert names four columns and the
  // timestamps come from the table.
  TRY_ASSIGN(auto created, find([&](const PetMemory& m) { return m.id == id; }));
  if (!created) return AppError::other("记忆创建后读取失败");
  return *created;
}

Result<bool> delete_memory(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, guard->execute("DELETE FROM pet_memory WHERE id = ?1", id));
  // False means no row had this id, which is not an error.
  return n > 0;
}

Result<bool> set_memory_pinned(const db::Database& db, const std::string& id, bool pinned) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // Moves updated_at even when the row already had this pinned value.
  TRY_ASSIGN(auto n, guard->execute(
                         "UPDATE pet_memory SET pinned = ?1, updated_at = datetime('now', 'localtime') WHERE id = ?2",
                         std::int64_t(pinned ? 1 : 0), id));
  return n > 0;
}

Result<std::int64_t> clear_memories(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  return guard->execute("DELETE FROM pet_memory");
}

}  // namespace brinvel::pet
