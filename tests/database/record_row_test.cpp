// Rows read into records by the columns their fields declare: found by name
// whatever the order of the query, a renamed or missing column refused
// naming the field (never another column read in its place), and the read
// flags of a field turning NULL, another type or a blank into its default.
#include <gtest/gtest.h>

#include "database/record_row.h"

namespace brinvel::dbtest {
namespace {

using db::Connection;
using db::RecordColumns;

struct Gadget {
  std::string id;
  std::string label;
  std::optional<std::string> note;
  bool enabled = false;
  std::int32_t count = 0;
  std::string place = "here";
  std::optional<std::string> tag;
  std::vector<std::string> parts;
  std::string computed = "kept";
  static constexpr const char* record_name = "Gadget";
  static constexpr auto fields = std::make_tuple(
      field("id", &Gadget::id), field("label", &Gadget::label).column("title"), field("note", &Gadget::note),
      field("enabled", &Gadget::enabled).lenient(), field("count", &Gadget::count),
      field("place", &Gadget::place).null_default(), field("tag", &Gadget::tag).lenient().blank_default(),
      field("parts", &Gadget::parts).lenient(), field("computed", &Gadget::computed).no_column());
};

class RecordRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.exec("CREATE TABLE gadgets (id TEXT, title TEXT, note, enabled, count, place, tag, parts)").ok());
  }
  Result<std::vector<Gadget>> select(const std::string& sql) {
    auto st = c.prepare(sql);
    if (!st.ok()) return std::move(st).error();
    return db::read_records<Gadget>(*st);
  }
  Connection c = Connection::open(":memory:", db::kOpenReadWriteCreate).value();
};

TEST_F(RecordRowTest, ColumnsAreFoundByNameWhateverTheirOrder) {
  ASSERT_TRUE(c.exec("INSERT INTO gadgets VALUES ('g1', 'First', 'n', 1, 7, 'there', 't', '[\"a\",\"b\"]')").ok());
  const auto& list = db::record_column_list<Gadget>();
  EXPECT_EQ(list, "id, title, note, enabled, count, place, tag, parts");
  for (const std::string& sql : {"SELECT " + list + " FROM gadgets",
                                std::string("SELECT parts, tag, place, count, enabled, note, title, id FROM gadgets"),
                                std::string("SELECT *, 'extra' AS unused FROM gadgets")}) {
    SCOPED_TRACE(sql);
    auto rows = select(sql);
    ASSERT_TRUE(rows.ok()) << rows.error().message().shown(words_for_test());
    ASSERT_EQ(rows->size(), 1u);
    const Gadget& g = rows->front();
    EXPECT_EQ(g.id, "g1");
    EXPECT_EQ(g.label, "First");
    EXPECT_EQ(g.note, "n");
    EXPECT_TRUE(g.enabled);
    EXPECT_EQ(g.count, 7);
    EXPECT_EQ(g.place, "there");
    EXPECT_EQ(g.tag, "t");
    EXPECT_EQ(g.parts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(g.computed, "kept");
  }
}

// A column the query renamed or left out is refused before any row, naming the
// record, the field and the column, never read from a neighbour.
TEST_F(RecordRowTest, RenamedOrMissingColumnIsAClearError) {
  ASSERT_TRUE(c.exec("INSERT INTO gadgets VALUES ('g1', 'First', NULL, 1, 7, NULL, NULL, NULL)").ok());
  struct Case {
    const char* what;
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"renamed", "SELECT id, title AS label, note, enabled, count, place, tag, parts FROM gadgets",
       "Gadget: the query gives no column `title` for field `label` (its columns: id, label, note, enabled, count, "
       "place, tag, parts)"},
      {"missing", "SELECT id, title, enabled, count, place, tag, parts FROM gadgets",
       "Gadget: the query gives no column `note` for field `note` (its columns: id, title, enabled, count, place, "
       "tag, parts)"},
      {"unnamed", "SELECT id, title, note, enabled, count + 1, place, tag, parts FROM gadgets",
       "Gadget: the query gives no column `count` for field `count` (its columns: id, title, note, enabled, "
       "count + 1, place, tag, parts)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto rows = select(k.sql);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind(), AppError::Kind::Database);
    EXPECT_EQ(rows.error().message().shown(words_for_test()), k.message);
  }
  // The same for a column read on its own.
  auto st = c.prepare("SELECT id FROM gadgets").value();
  auto index = db::column_index(st, "meters");
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().message().shown(words_for_test()), "the query gives no column `meters` (its columns: id)");
  EXPECT_EQ(db::column_index(st, "id").value(), 0);
}

// A value no record holds is read by its column's name as a field of its
// type would be, also on a statement made on SQLite's own handle; a column
// the query lacks is refused naming it, never read from a neighbour.
TEST_F(RecordRowTest, OneValueIsReadByItsColumnsName) {
  ASSERT_TRUE(c.exec("INSERT INTO gadgets VALUES ('g1', 'First', NULL, 1, 300, X'6869', NULL, NULL)").ok());
  auto st = db::Statement::prepare(c.raw(), "SELECT place, count, note, title AS label FROM gadgets").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(db::column_value<std::string>(st, "label").value(), "First");
  EXPECT_EQ(db::column_value<std::int64_t>(st, "count").value(), 300);
  EXPECT_EQ(db::column_value<std::optional<std::string>>(st, "note").value(), std::nullopt);
  EXPECT_EQ(db::column_bytes(st, "place").value(), "hi");
  EXPECT_EQ(db::column_bytes(st, "note").value(), "");
  for (const char* name : {"title", "id"}) {
    SCOPED_TRACE(name);
    auto text = db::column_value<std::string>(st, name);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message().shown(words_for_test()), std::string("the query gives no column `") + name +
                                          "` (its columns: place, count, note, label)");
    EXPECT_FALSE(db::column_bytes(st, name).ok());
  }
  // The reads keep a field's rules: NULL is no text, a number out of range no byte.
  EXPECT_EQ(db::column_value<std::string>(st, "note").error().message().shown(words_for_test()),
            "Invalid column type Null at index: 2, name: note (expected Text)");
  EXPECT_EQ(db::column_value<std::uint8_t>(st, "count").error().message().shown(words_for_test()),
            "Integral value out of range at index 1: 300");
  EXPECT_FALSE(db::Statement::prepare(c.raw(), "SELECT nothing FROM gadgets").ok());
}

// What each kind of field makes of the values a row may hold.
TEST_F(RecordRowTest, ReadFlagsTurnOddValuesIntoTheDefault) {
  struct Case {
    const char* what;
    const char* row;  // the VALUES of one gadget
    std::optional<std::string> note;
    bool enabled;
    std::string place;
    std::optional<std::string> tag;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"nulls where allowed", "('g', 'T', NULL, NULL, 0, NULL, NULL, NULL)", std::nullopt, false, "here",
       std::nullopt, {}},
      {"other types", "('g', 'T', 'n', 'yes', 0, 'p', 5, 7)", "n", false, "p", std::nullopt, {}},
      {"blank tag", "('g', 'T', '', 2, 0, '', '', 'not json')", "", true, "", std::nullopt, {}},
      {"list", "('g', 'T', NULL, 0, 0, 'p', 'x', '[\"only\"]')", std::nullopt, false, "p", "x", {"only"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.exec("DELETE FROM gadgets").ok());
    ASSERT_TRUE(c.exec(std::string("INSERT INTO gadgets VALUES ") + k.row).ok());
    auto rows = select("SELECT * FROM gadgets");
    ASSERT_TRUE(rows.ok()) << rows.error().message().shown(words_for_test());
    ASSERT_EQ(rows->size(), 1u);
    const Gadget& g = rows->front();
    EXPECT_EQ(g.note, k.note);
    EXPECT_EQ(g.enabled, k.enabled);
    EXPECT_EQ(g.place, k.place);
    EXPECT_EQ(g.tag, k.tag);
    EXPECT_EQ(g.parts, k.parts);
  }
}

// A strict field fails the row with the column's own message.
TEST_F(RecordRowTest, StrictFieldsFailTheRow) {
  struct Case {
    const char* what;
    const char* row;
    const char* message;
  };
  const Case cases[] = {
      {"NULL text", "(NULL, 'T', NULL, 0, 0, 'p', NULL, NULL)",
       "Invalid column type Null at index: 0, name: id (expected Text)"},
      {"text for a number", "('g', 'T', NULL, 0, 'many', 'p', NULL, NULL)",
       "Invalid column type Text at index: 4, name: count (expected Integer)"},
      {"number out of range", "('g', 'T', NULL, 0, 4294967296, 'p', NULL, NULL)",
       "Integral value out of range at index 4: 4294967296"},
      {"number for an optional text", "('g', 'T', 3, 0, 0, 'p', NULL, NULL)",
       "Invalid column type Integer at index: 2, name: note (expected Text)"},
      {"number where NULL is the default", "('g', 'T', NULL, 0, 0, 9, NULL, NULL)",
       "Invalid column type Integer at index: 5, name: place (expected Text)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.exec("DELETE FROM gadgets").ok());
    ASSERT_TRUE(c.exec(std::string("INSERT INTO gadgets VALUES ") + k.row).ok());
    auto rows = select("SELECT * FROM gadgets");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind(), AppError::Kind::Database);
    EXPECT_EQ(rows.error().message().shown(words_for_test()), k.message);
  }
}

// A record written from its declaration reads back the same, its list kept
// as JSON text and its flag as 1.
TEST_F(RecordRowTest, WrittenRecordReadsBackTheSame) {
  EXPECT_EQ(db::record_placeholders<Gadget>(), "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8");
  Gadget g;
  g.id = "w1";
  g.label = "Written";
  g.enabled = true;
  g.count = -3;
  g.place = "far";
  g.tag = "t";
  g.parts = {"x", "y"};
  g.computed = "not stored";
  auto st = c.prepare("INSERT INTO gadgets (" + db::record_column_list<Gadget>() + ") VALUES (" +
                      db::record_placeholders<Gadget>() + ")")
                .value();
  ASSERT_TRUE(db::bind_record(st, g).ok());
  ASSERT_TRUE(st.run().ok());
  auto stored = c.prepare("SELECT typeof(note), enabled, parts FROM gadgets").value();
  ASSERT_TRUE(stored.step().value());
  EXPECT_EQ(stored.text(0).value(), "null");
  EXPECT_EQ(stored.int64(1).value(), 1);
  EXPECT_EQ(stored.text(2).value(), R"(["x","y"])");
  auto rows = select("SELECT * FROM gadgets");
  ASSERT_TRUE(rows.ok()) << rows.error().message().shown(words_for_test());
  ASSERT_EQ(rows->size(), 1u);
  const Gadget& back = rows->front();
  EXPECT_EQ(back.id, "w1");
  EXPECT_EQ(back.label, "Written");
  EXPECT_EQ(back.note, std::nullopt);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.count, -3);
  EXPECT_EQ(back.place, "far");
  EXPECT_EQ(back.tag, "t");
  EXPECT_EQ(back.parts, g.parts);
  EXPECT_EQ(back.computed, "kept");
}

TEST_F(RecordRowTest, FirstRecordIsAbsentWithoutRows) {
  auto st = c.prepare("SELECT * FROM gadgets").value();
  auto first = db::read_first_record<Gadget>(st);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
}

}  // namespace
}  // namespace brinvel::dbtest
