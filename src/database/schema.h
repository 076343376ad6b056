#pragma once
// The schema of sessions.db and its numbered migration steps. A fresh file is
// built by the same steps from version 0 as an old one, so there is one road
// to the current schema. One open runs its pending steps in one transaction,
// so a run that fails or dies half way leaves the file at its old version;
// each step can also run again over a partly applied copy of itself (a file
// left half way through a step by a program that committed statement by
// statement).
#include <cstdint>
#include <string>

#include "base/result.h"
#include "database/sqlite.h"

namespace brinvel::db {

inline constexpr std::int32_t SCHEMA_VERSION = 54;

Result<std::int32_t> get_user_version(const Connection& c);
Status<> set_user_version(const Connection& c, std::int32_t version);
// Adds the column when the table lacks it. Table, column and definition are
// fixed texts of the steps, never outside input.
Status<> add_column_if_missing(const Connection& c, const std::string& table, const std::string& column,
                               const std::string& definition);

// Refuses a newer database and brings an older (or empty) one to SCHEMA_VERSION,
// then makes sure of the read indexes.
Status<> apply_schema(const Connection& c);

// Indexes that only serve reads, made at every open outside the numbered
// steps: they change no row, and a program of the same version reads a file
// with or without them alike, so they do not move the version.
Status<> ensure_read_indexes(const Connection& c);

// Runs the steps only up to `target` (<= SCHEMA_VERSION), as a program of that
// version would have left the file. Used to build old databases for tests.
Status<> migrate_to(const Connection& c, std::int32_t target);

}  // namespace brinvel::db
