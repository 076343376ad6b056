#pragma once
// The facts the pet remembers about its user: the table pet_memory, stored,
// ordered and returned; the back end neither extracts nor prunes them.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::pet {

// A pinned value that is not an integer counts as 0.
struct PetMemory {
  std::string id, content, source;
  bool pinned = false;
  std::string created_at, updated_at;
  static constexpr auto fields = std::make_tuple(
      field("id", &PetMemory::id), field("content", &PetMemory::content), field("source", &PetMemory::source),
      field("pinned", &PetMemory::pinned).lenient(), field("createdAt", &PetMemory::created_at).column("created_at"),
      field("updatedAt", &PetMemory::updated_at).column("updated_at"));
};
Json to_json(const PetMemory& m);

struct CreatePetMemoryInput {
  std::string content;
  std::optional<std::string> source;
  std::optional<bool> pinned;
};
// "content" required, the others optional (null counts as absent).
Result<CreatePetMemoryInput> decode_memory_input(const Json& j);

Result<std::vector<PetMemory>> list_memories(const db::Database& db);
Result<std::int64_t> count_memories(const db::Database& db);
// The stored row: the new one, or the existing row with the same content.
Result<PetMemory> create_memory(const db::Database& db, const CreatePetMemoryInput& in);
Result<bool> delete_memory(const db::Database& db, const std::string& id);
Result<bool> set_memory_pinned(const db::Database& db, const std::string& id, bool pinned);
Result<std::int64_t> clear_memories(const db::Database& db);

}  // namespace brinvel::pet
