// The pet's settings record, its memories and its packs, on a real database
// and real folders; hostile archives built with libarchive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "database/settings.h"
#include "pet/config.h"
#include "pet/memory.h"
#include "pet/packs.h"
#include "database/setting_rows.h"

namespace stdfs = std::filesystem;
using namespace brinvel;

namespace {

// mkdtemp writes the final name over the X's, so it needs a writable buffer; the name is copied
// into path before that buffer goes away. The destructor removes the whole tree, so an object must
// not be copied: the first copy to go would take the folder from the other.
struct TempDir {
  stdfs::path path;
  TempDir() {
    auto t = (stdfs::temp_directory_path() / "pet-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { stdfs::remove_all(path); }
};

// Replaces an existing file. The stream is a temporary and closes at the end of the statement, so
// the bytes can be read back as soon as the call returns. Binary mode keeps them unchanged.
void write(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// GoogleTest builds a new fixture for each test, so none sees rows of another. The folder is
// declared first because the database opens inside it and has to be gone before the folder is
// removed.
class PetDb : public ::testing::Test {
 protected:
  TempDir dir;
  db::Database db = db::Database::open((dir.path / "sessions.db").string()).value();
  // Reads the row's raw text past get_config, so a test can tell a stored default from a missing
  // row, which gives nullopt.
  std::optional<std::string> stored(const std::string& key) { return db::get_setting(db.conn, key).value(); }
};

// Gives the caller a full record of its own to change. Tests start from it because encode_config
// refuses a record that lacks a key, so a single changed field is then the one thing under test.
Json defaults() {
  Json j = Json::object();
  // Held by name: a range over a temporary's items() outlives the temporary.
  const Json config = pet::default_config();
  for (const auto& [name, value] : config.items()) j[name] = value;
  return j;
}

}  // namespace

TEST_F(PetDb, ConfigDefaultsAndStoredTexts) {
  auto fresh = pet::get_config(db).value();
  // No row is stored yet, so the values come from the defaults. The count is fixed here: a field
  // added to or removed from the record has to be changed in this line too.
  EXPECT_EQ(fresh.size(), 38u);
  EXPECT_EQ(fresh, defaults());
  EXPECT_TRUE(fresh["equipped"].is_object() && fresh["equipped"].empty());

  // Saving takes two steps: encode_config checks the record and turns it into rows of text, and
  // set_config writes those rows. A refused record therefore never gets as far as the database.
  auto rows = pet::encode_config(defaults());
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(pet::set_config(db, rows.value()).ok());
  EXPECT_EQ(stored("pet.enabled"), "true");
  // Whole numbers are stored without a fraction, objects as JSON, and strings without quotes, so
  // an empty persona is an empty text and not a missing row.
  EXPECT_EQ(stored("pet.scale"), "1");
  EXPECT_EQ(stored("pet.posX"), "-1");
  EXPECT_EQ(stored("pet.chatContextChars"), "1500");
  EXPECT_EQ(stored("pet.equipped"), "{}");
  EXPECT_EQ(stored("pet.persona"), "");

  auto changed = defaults();
  changed["scale"] = 1.25;
  // Zero is a real value and must come back as zero, not as the default.
  changed["opacity"] = 0;
  changed["equipped"] = Json{{"hat", "crown"}};
  // A key the record does not know is dropped without an error, and no row is written for it.
  changed["extra"] = "ignored";
  ASSERT_TRUE(pet::set_config(db, pet::encode_config(changed).value()).ok());
  EXPECT_EQ(stored("pet.scale"), "1.25");
  EXPECT_FALSE(stored("pet.extra"));
  auto back = pet::get_config(db).value();
  EXPECT_EQ(back["scale"], 1.25);
  EXPECT_EQ(back["opacity"], 0);
  EXPECT_EQ(back["equipped"], (Json{{"hat", "crown"}}));
}

TEST_F(PetDb, ConfigReadsStoredTextByFieldRule) {
  struct Case {
    const char* key;
    const char* text;
    const char* field;
    Json expect;
  };
  // A number must fill the whole text: "2e0" reads as 2, but " 2" with its leading blank falls
  // back to 1. longTaskMinutes takes whole numbers from zero up, so "2.5" and "-3" both read as
  // 10. An empty activePackId becomes "spirit", while an empty persona is kept as a value. For
  // equipped the text must be an object whose values are strings.
  const Case cases[] = {
      {"pet.scale", "abc", "scale", 1},
      {"pet.scale", "2e0", "scale", 2},
      {"pet.scale", " 2", "scale", 1},
      {"pet.scale", "NaN", "scale", 1},
      {"pet.opacity", "0.25", "opacity", 0.25},
      {"pet.opacity", "2", "opacity", 1},
      {"pet.longTaskMinutes", "2.5", "longTaskMinutes", 10},
      {"pet.longTaskMinutes", "-3", "longTaskMinutes", 10},
      {"pet.longTaskMinutes", "45", "longTaskMinutes", 45},
      // A switch's stored text that is neither "true" nor "false" reads as
      // its declared fallback, as every setting's mistyped value does.
      {"pet.enabled", "1", "enabled", true},
      {"pet.enabled", "True", "enabled", true},
      {"pet.clickThrough", "yes", "clickThrough", false},
      {"pet.enabled", "false", "enabled", false},
      {"pet.activePackId", "", "activePackId", "spirit"},
      {"pet.persona", "", "persona", ""},
      {"pet.equipped", R"({"a":"b"})", "equipped", Json{{"a", "b"}}},
      {"pet.equipped", "[1]", "equipped", Json::object()},
      {"pet.equipped", R"({"a":1})", "equipped", Json::object()},
  };
  for (const auto& c : cases) {
    // The text is stored directly, since encode_config would refuse many of these values. Rows of
    // earlier cases stay in the database, so the check looks at the one field the case has just
    // overwritten.
    ASSERT_TRUE(db::store_setting(db, c.key, c.text).ok());
    EXPECT_EQ(pet::get_config(db).value()[c.field], c.expect) << c.key << " = " << c.text;
  }
}

TEST_F(PetDb, ConfigWithAMissingOrMistypedKeyWritesNothing) {
  auto missing = defaults();
  missing.erase("posY");
  auto r = pet::encode_config(missing);
  ASSERT_FALSE(r.ok());
  // The error has to name the missing key.
  EXPECT_NE(r.error().text().shown(words_for_test()).find("posY"), std::string::npos);
  auto wrong = defaults();
  // The value is an object, as required, but holds a number where a string belongs, so the check
  // has to look inside it.
  wrong["equipped"] = Json{{"a", 1}};
  EXPECT_FALSE(pet::encode_config(wrong).ok());
  wrong = defaults();
  wrong["scale"] = "2";
  EXPECT_FALSE(pet::encode_config(wrong).ok());
  // encode_config is given no database, and set_config was not called, so no row may exist.
  EXPECT_FALSE(stored("pet.enabled"));
  EXPECT_EQ(db::setting_decimal_text(-1), "-1");
  EXPECT_EQ(db::setting_decimal_text(0.5), "0.5");
  // Large numbers are written out in digits, without an exponent.
  EXPECT_EQ(db::setting_decimal_text(1e21), "1000000000000000000000");
}

// Each field keeps its own type: the record and the settings row refuse a
// value of another type or outside the field's range, and name the field.
TEST_F(PetDb, FieldsRefuseValuesOfAnotherTypeOrRange) {
  struct Case {
    const char* field;
    Json value;
  };
  // One field at a time gets a wrong type or a value out of range: a fraction or a negative number
  // for whole minutes, an opacity above 1, and text where a number or a switch is expected.
  const Case record[] = {
      {"enabled", "true"}, {"longTaskMinutes", 2.5}, {"longTaskMinutes", -1},
      {"opacity", 1.5},    {"scale", "2"},          {"persona", 3},
  };
  for (const auto& c : record) {
    auto config = defaults();
    config[c.field] = c.value;
    auto r = pet::encode_config(config);
    ASSERT_FALSE(r.ok()) << c.field << " = " << c.value.dump();
    // The backquotes are part of the expected text, so the name is found as a marked field and not
    // as a piece of some other word.
    EXPECT_NE(r.error().text().shown(words_for_test()).find(std::string("`") + c.field + "`"), std::string::npos);
  }
  // The same rules for text that arrives as a settings row. Here an unknown field is a problem
  // too, whereas encode_config passes over an unknown key.
  const std::pair<const char*, const char*> rows[] = {
      {"pet.enabled", "banana"}, {"pet.scale", "big"},       {"pet.opacity", "3"},
      {"pet.chatHistoryTurns", "1.5"}, {"pet.equipped", "{"}, {"pet.notAField", "x"},
  };
  for (const auto& [key, value] : rows) {
    // Returns a text when the value is refused and nothing when it is accepted, so a true result
    // means a problem.
    auto problem = db::setting_value_problem(key, value);
    ASSERT_TRUE(problem) << key << " = " << value;
    EXPECT_NE(problem->find(key), std::string::npos) << *problem;
  }
  // A decimal's open end bounds nothing: a finite number past any integer is one.
  const std::pair<const char*, const char*> taken[] = {
      {"pet.scale", "0.75"}, {"pet.longTaskMinutes", "30"}, {"pet.persona", "a quiet cat"},
      {"pet.posX", "1e300"}, {"pet.posY", "-1e300"},        {"pet.scale", "1e19"},
      {"pet.opacity", "-0"},
  };
  for (const auto& [key, value] : taken) EXPECT_FALSE(db::setting_value_problem(key, value)) << key << " = " << value;
  // The same open ends for the record: 1e19 lies past the signed 64-bit limit of about 9.22e18,
  // 1e18 is still a whole number of minutes, and -0.0 equals 0 and so meets the lower bound of
  // opacity.
  const Case kept[] = {{"posX", 1e300}, {"scale", 1e19}, {"longTaskMinutes", 1e18}, {"opacity", -0.0}};
  for (const auto& c : kept) {
    auto config = defaults();
    config[c.field] = c.value;
    EXPECT_TRUE(pet::encode_config(config).ok()) << c.field << " = " << c.value.dump();
  }
}

TEST_F(PetDb, MemoriesTrimDedupeOrderAndClear) {
  // The two empty options leave source and pin to their defaults, "auto" and unpinned. Blanks
  // around the text are trimmed before it is stored.
  auto a = pet::create_memory(db, {"  name is Ada  ", std::nullopt, std::nullopt});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->content, "name is Ada");
  EXPECT_EQ(a->source, "auto");
  EXPECT_FALSE(a->pinned);
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_FALSE(a->created_at.empty());
  // The text equals the trimmed one already stored, so the existing memory comes back with its id.
  // The new source and pin are not applied to it: again stays unpinned although true was passed.
  auto again = pet::create_memory(db, {"name is Ada", "manual", true});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, a->id);
  EXPECT_FALSE(again->pinned);
  EXPECT_EQ(pet::count_memories(db).value(), 1);
  // The comparison is case-sensitive, so capitals make a second memory.
  ASSERT_TRUE(pet::create_memory(db, {"NAME IS ADA", std::nullopt, std::nullopt}).ok());
  EXPECT_EQ(pet::count_memories(db).value(), 2);

  // Blanks and newlines are trimmed to nothing first and then refused as empty.
  auto empty = pet::create_memory(db, {"  \n ", std::nullopt, std::nullopt});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text().shown(words_for_test()), "参数无效: 记忆内容不能为空");

  // Same-second rows have no order among themselves; pinning decides here.
  ASSERT_TRUE(pet::set_memory_pinned(db, a->id, true).value());
  auto list = pet::list_memories(db).value();
  EXPECT_EQ(list.front().id, a->id);
  EXPECT_TRUE(list.front().pinned);
  // An unknown id is not an error; false says that no row was changed.
  EXPECT_FALSE(pet::set_memory_pinned(db, "no-such-id", true).value());
  {
    // The block limits how long g lives, so the connection is released before list_memories needs
    // it. Plain SQL is used because create_memory takes a bool and could not store these pin
    // values.
    auto g = db::lock_conn(db.conn).value();
    ASSERT_TRUE(g->execute("INSERT INTO pet_memory (id, content, pinned) VALUES ('x5', 'five', 5)").ok());
    ASSERT_TRUE(g->execute("INSERT INTO pet_memory (id, content, pinned) VALUES ('xt', 'text', 'yes')").ok());
  }
  auto rows = pet::list_memories(db).value();
  // Rows are picked by id because those of the same second have no fixed order. A pin of 5 reads
  // as true, and the text 'yes' as false, without making the list fail.
  for (const auto& m : rows) {
    if (m.id == "x5") {
      EXPECT_TRUE(m.pinned);
    } else if (m.id == "xt") {
      EXPECT_FALSE(m.pinned);
    }
  }
  EXPECT_TRUE(pet::delete_memory(db, "xt").value());
  // The second call finds the row gone and says so with false.
  EXPECT_FALSE(pet::delete_memory(db, "xt").value());
  // Three rows are left: the first memory, its version in capitals, and x5; xt has just been
  // deleted. Clearing an empty table then returns 0 and is no error.
  EXPECT_EQ(pet::clear_memories(db).value(), 3);
  EXPECT_EQ(pet::clear_memories(db).value(), 0);
}

namespace {

// A hard link is written as a regular file with link set; a symlink needs AE_IFLNK as its type as
// well. The data of a link is not written.
struct Entry {
  std::string path;
  std::string data;
  int type = AE_IFREG;
  std::string link;  // symlink target or hard-link source
};

// Puts entry names and link targets into the archive as given, so names such as ../base.png reach
// the importer. One entry list can be written as zip or as tar.
void make_archive(const stdfs::path& out, const std::vector<Entry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) archive_write_set_format_zip(a);
  else archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, out.c_str());
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, 0644);
    // Symlinks are tested first because they have a link set as well and would otherwise be
    // written as hard links.
    if (e.type == AE_IFLNK) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.link.c_str());
    } else {
      archive_entry_set_filetype(en, e.type);
      // libarchive needs the size before the header is written, and the header before the data.
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    // Links and folders have no body, so the data call is left to plain files.
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the archive, for a zip its central directory.
  archive_write_close(a);
  archive_write_free(a);
}

// The manifest names base.png, so a pack built with it needs an image of that name. Its id "x" is
// replaced on import.
const std::string kManifest = R"({"id":"x","name":"Cat","base":"base.png"})";
std::string from_base64(std::string_view b64) { return encoding::base64_decode(b64).value(); }

// Small real pictures (3x2 grey PNG and 2x2 pictures of the other kinds, one
// two-frame GIF), as pack images are decoded before a pack is kept.
const std::string kPng = from_base64("iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAAAAAC4HznGAAAADklEQVR4nGPgEpFjAGIAAcAAeUUXv8cAAAAASUVORK5CYII=");
const std::string kJpeg = from_base64(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0o"
    "MCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAACAAID"
    "ASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAf/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFQEBAQAAAAAAAAAAAAAAAAAABgj/xAAUEQEA"
    "AAAAAAAAAAAAAAAAAAAA/9oADAMBAAIRAxEAPwCdABykX//Z");
const std::string kGif = from_base64("R0lGODlhAgACAPAAAP8AAAAAACH5BAAAAAAALAAAAAACAAIAAAIChFEAOw==");
const std::string kAnimatedGif = from_base64(
    "R0lGODlhAgACAPAAAP8AAAAAACH5BAAKAAAAIf8LTkVUU0NBUEUyLjADAQAAACwAAAAAAgACAAACAoRRACH5BAAKAAAALAAAAAACAAIAgAAA/wAA"
    "AAIChFEAOw==");
const std::string kWebp = from_base64("UklGRhwAAABXRUJQVlA4TA8AAAAvAUAAAAcQ/Y/+ByKi/wEA");

}  // namespace

TEST(PetPacks, HostileArchivesAreRefusedAndLeaveNothing) {
  TempDir dir;
  auto root = dir.path / "pet-packs";
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;  // nullptr: imports
    bool tar_only = false;  // zip cannot carry the entry
  };
  // One byte above the limit is the smallest size that must be refused. The bytes are no picture,
  // but the expected error speaks of the size, so that check comes before decoding.
  const std::string big(pet::kMaxImageBytes + 1, 'x');
  // The entries with bad paths are valid pictures named base.png, so the path is the one thing
  // wrong with them, and a file written outside the pack would be noticed by the checks below. In
  // the second case the enclosing folder is dropped: the asset is listed as base.png, not
  // cat/base.png. A manifest of kind live2d is refused for its kind, although its picture is fine.
  const Case cases[] = {
      {"plain pack", {{"manifest.json", kManifest}, {"base.png", kPng}, {"notes.txt", "x"}}, nullptr},
      {"one enclosing folder", {{"cat/", "", AE_IFDIR}, {"cat/manifest.json", kManifest}, {"cat/base.png", kPng}}, nullptr},
      {"absolute path", {{"manifest.json", kManifest}, {"/tmp/base.png", kPng}}, "角色包内含非法路径: /tmp/base.png"},
      {"dot-dot", {{"manifest.json", kManifest}, {"../base.png", kPng}}, "角色包内含非法路径: ../base.png"},
      {"dot-dot inside", {{"manifest.json", kManifest}, {"a/../../base.png", kPng}}, "角色包内含非法路径: a/../../base.png"},
      {"symlink out", {{"manifest.json", kManifest}, {"base.png", "", AE_IFLNK, "/etc/passwd"}}, "角色包内含链接: base.png"},
      {"hard link", {{"manifest.json", kManifest}, {"base.png", "", AE_IFREG, "/etc/passwd"}}, "角色包内含链接: base.png", true},
      {"oversized entry", {{"manifest.json", kManifest}, {"base.png", big}}, "素材 base.png 超过单文件上限"},
      {"no manifest", {{"base.png", kPng}}, "未找到: 角色包内缺少 manifest.json"},
      {"live2d", {{"manifest.json", R"({"id":"x","name":"L","kind":"live2d"})"}, {"base.png", kPng}},
       "Live2D 角色暂未支持，敬请期待"},
  };
  // Both formats run through the same table, because the rules must hold whichever reader
  // libarchive picks. The trace line adds the case and format to a failure.
  for (bool zip : {true, false}) {
    for (const auto& c : cases) {
      if (zip && c.tar_only) continue;
      SCOPED_TRACE(std::string(c.name) + (zip ? " (zip)" : " (tar)"));
      auto file = dir.path / (zip ? "pack.zip" : "pack.tar");
      make_archive(file, c.entries, zip);
      auto r = pet::import_pet_pack(root, file);
      if (!c.error) {
        ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
        EXPECT_EQ(r.value()["manifest"]["name"], "Cat");
        // The manifest in the archive says "x"; the importer gives the pack an id of its own.
        EXPECT_TRUE(r.value()["manifest"]["id"].get<std::string>().starts_with("custom-"));
        // One asset, although the plain pack has three entries: the manifest and notes.txt are not
        // counted as images.
        EXPECT_EQ(r.value()["assets"].size(), 1u);
        EXPECT_TRUE(
            r.value()["assets"]["base.png"].get<std::string>().starts_with("data:image/png;base64,"));
        // A successful import is removed again, so the emptiness check below holds for good and
        // refused archives alike.
        ASSERT_TRUE(pet::delete_pet_pack(root, r.value()["manifest"]["id"].get<std::string>()).value());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text().shown(words_for_test()), c.error);
      }
      // A missing root and an empty one are both fine; a folder left from a failed import is not.
      EXPECT_TRUE(!stdfs::exists(root) || stdfs::is_empty(root)) << "an import left a folder behind";
      EXPECT_FALSE(stdfs::exists(dir.path / "base.png"));
    }
  }
  // /tmp is shared, so a base.png of another program may lie there. The size is compared to tell
  // it from the picture in the archive.
  EXPECT_FALSE(stdfs::exists("/tmp/base.png") && stdfs::file_size("/tmp/base.png") == kPng.size());
}

// Archives libarchive cannot read, some of them without an error text of its
// own: each import fails with a text and leaves nothing behind.
TEST(PetPacks, DamagedArchivesFailWithATextAndLeaveNothing) {
  TempDir dir;
  auto root = dir.path / "pet-packs";
  auto good = dir.path / "good.zip";
  // A valid archive, of which the table below uses the first 60 bytes as a cut-off download would.
  make_archive(good, {{"manifest.json", kManifest}, {"base.png", kPng}}, true);
  std::ifstream in(good, std::ios::binary);
  // The extra parentheses around the first iterator make this a variable; without them the line
  // would declare a function.
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      // A central directory that points past the end of a 141-byte file.
      {"evil.zip", encoding::base64_decode("UEsDBBQAAAAAANp2j10sWvsyXwAAAF8AAAAIAAAAcGV0Lmpzb257ImlkejogImV2aWwiLCAibmFtZSI6"
                                           "ICJFdmlsIiwgInZlcnNpb24iOiAiMSIsICJhdXRob3IiOiAieCIvdG1wL3M0c3BjZS1ldC16aXBh"
                                           "YnNQSwUGAAAAAAQABAD2AAAAWgEAAAAA")
                       .value()},
      {"cut.zip", whole.substr(0, 60)},  // inside the manifest's bytes
      {"empty.zip", ""},
      {"noise.tar.gz", std::string("\x1f\x8b\x08\x00") + std::string(300, '\x7f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir.path / c.name, c.bytes);
    auto r = pet::import_pet_pack(root, dir.path / c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().shown(words_for_test()).starts_with("角色包解压失败: ")) << r.error().text().shown(words_for_test());
    // The text must be longer than the prefix, so a reason follows even when libarchive gives none
    // of its own.
    EXPECT_GT(r.error().text().shown(words_for_test()).size(), std::string("角色包解压失败: ").size());
    EXPECT_TRUE(!stdfs::exists(root) || stdfs::is_empty(root)) << "an import left a folder behind";
  }
  // A FIFO named as an archive (nobody writes it: unpacking would wait for
  // good) is refused at once, saying what it is.
  const auto fifo = dir.path / "fifo.zip";
  // Opening a FIFO for reading normally waits until somebody opens it for writing. The importer
  // therefore has to look at the kind of file before it opens the path, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = pet::import_pet_pack(root, fifo);
  ASSERT_FALSE(r.ok());
  // The refusal is bad input and not an unpacking error, and it names both the path and the kind
  // of file.
  EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput) << r.error().text().shown(words_for_test());
  EXPECT_NE(r.error().text().shown(words_for_test()).find(fifo.string()), std::string::npos) << r.error().text().shown(words_for_test());
  EXPECT_NE(r.error().text().shown(words_for_test()).find("命名管道"), std::string::npos) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(!stdfs::exists(root) || stdfs::is_empty(root)) << "an import left a folder behind";
}

// Each kind of picture decodes; a damaged, empty, foreign or giant one is
// refused with its reason.
TEST(PetImages, EachKindDecodesAndDamageIsNamed) {
  std::string bad_crc = kPng;
  // In a PNG chunk the data follows the four-letter type, and the checksum follows the data: 4
  // skips the type and 14 the data. The XOR with a nonzero value is sure to change the byte.
  bad_crc[bad_crc.find("IDAT") + 4 + 14] ^= 0x5A;  // the rows' checksum
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_start;  // nullptr: decodes
  };
  // Where a decoder gives the reason, the table holds only the start of the text. The two giant
  // pictures are a few bytes long and are refused by their announced size: 16130 x 985 is 15888050
  // pixels, above the limit of 4194304, which is 2048 x 2048. The GIF without a picture is built
  // with its length of 14, because its zero bytes would otherwise end the string early.
  const Case cases[] = {
      {"png", kPng, nullptr},
      {"jpeg", kJpeg, nullptr},
      {"gif", kGif, nullptr},
      {"animated gif", kAnimatedGif, nullptr},
      {"webp", kWebp, nullptr},
      {"empty", "", "文件是空的"},
      {"text", "hello, not a picture", "不是 PNG、JPEG、GIF 或 WebP 图片"},
      {"png signature only", "\x89PNG\r\n\x1a\nfake", "PNG 解码失败: "},
      {"png cut", kPng.substr(0, kPng.size() - 20), "PNG 解码失败: "},
      {"png with a wrong checksum", bad_crc, "PNG 解码失败: "},
      {"png of 100000 x 100000",
       from_base64("iVBORw0KGgoAAAANSUhEUgABhqAAAYagCAAAAACNOVQUAAAAC0lEQVR4nGNggAEAAAoAAX+AdF4AAAAASUVORK5CYII="),
       "图片尺寸过大（100000x100000，上限 4194304 像素，如 2048x2048）"},
      {"jpeg cut", kJpeg.substr(0, kJpeg.size() - 12), "JPEG 解码失败: "},
      {"jpeg header only", kJpeg.substr(0, 20), "JPEG 解码失败: "},
      {"gif cut", kGif.substr(0, 20), "GIF 解码失败: "},
      {"gif without a picture", std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00;", 14), "GIF 解码失败: "},
      {"webp cut", kWebp.substr(0, 24), "WebP 解码失败: "},
      // 36 bytes announcing a lossless canvas of 16 Mi pixels (found by fuzzing: slow to fill).
      {"webp of 16130 x 985", from_base64("UklGRhwAAABXRUJQVlA4TA8AAAAvAT/2AAcQ/YuP/gciov8BAA=="), "图片尺寸过大（16130x985，"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pet::check_image(c.bytes);
    if (!c.error_start) {
      EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().text().shown(words_for_test()).starts_with(c.error_start)) << r.error().text().shown(words_for_test());
    }
  }
}

// A pack is kept only when each of its images decodes, from every import
// form; an archive with too many entries is refused before it is read
// through, and the import says how far it got.
TEST(PetPacks, UndecodableImagesAndEntryFloodsAreRefused) {
  TempDir dir;
  auto root = dir.path / "pet-packs";
  // Returns the error text, or "imported" when the import went through, so a wrong success shows
  // up in the comparison that follows. Each call also checks that nothing was left in root.
  auto refused = [&](const stdfs::path& src) {
    auto r = pet::import_pet_pack(root, src);
    EXPECT_TRUE(!stdfs::exists(root) || stdfs::is_empty(root)) << "an import left a folder behind";
    return r.ok() ? std::string("imported") : r.error().text().shown(words_for_test());
  };
  make_archive(dir.path / "empty-image.zip", {{"manifest.json", kManifest}, {"base.png", ""}}, true);
  EXPECT_EQ(refused(dir.path / "empty-image.zip"), "素材 base.png 无法使用: 文件是空的");
  // The base picture is fine and a second one is cut: one bad image is enough to refuse the whole
  // pack.
  make_archive(dir.path / "cut-image.tar",
               {{"manifest.json", kManifest}, {"base.png", kPng}, {"wave.gif", kGif.substr(0, 20)}}, false);
  const auto gif = refused(dir.path / "cut-image.tar");
  EXPECT_TRUE(gif.starts_with("素材 wave.gif 无法使用: GIF 解码失败: ")) << gif;
  // A single picture can be imported too. It becomes base.png in the pack, which is why the error
  // does not say cut.png.
  write(dir.path / "cut.png", kPng.substr(0, 40));
  const auto png = refused(dir.path / "cut.png");
  EXPECT_TRUE(png.starts_with("素材 base.png 无法使用: PNG 解码失败: ")) << png;
  // An .aipet file is JSON with the manifest and the images as data URLs. The URL claims
  // image/png, but the decoded bytes decide, and these are plain text.
  Json env{{"manifest", {{"id", "x"}, {"name", "N"}, {"base", "b.png"}}},
           {"assets", {{"b.png", "data:image/png;base64," + encoding::base64_encode("not a png")}}}};
  write(dir.path / "bad.aipet", env.dump());
  EXPECT_EQ(refused(dir.path / "bad.aipet"), "素材 b.png 无法使用: 不是 PNG、JPEG、GIF 或 WebP 图片");

  // A header announcing more than the limit is refused before its bytes are read.
  {
    // The archive is built by hand in 64 KiB of memory, because make_archive sets the size from
    // real data and cannot announce more than it writes.
    std::string buffer(1 << 16, '\0');
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, "base.png");
    archive_entry_set_filetype(en, AE_IFREG);
    archive_entry_set_perm(en, 0644);
    // 10 GiB is 10737418240 bytes, too much for a 32-bit int, hence the ll.
    archive_entry_set_size(en, 10ll << 30);
    archive_write_header(a, en);
    archive_entry_free(en);
    archive_write_free(a);  // the 10 GiB of the body do not fit: the reader gets the header and a little
    // used holds the number of bytes written, so the unused rest of the buffer stays out of the
    // file.
    write(dir.path / "giant.tar", buffer.substr(0, used));
  }
  EXPECT_EQ(refused(dir.path / "giant.tar"), "素材 base.png 超过单文件上限");

  std::vector<Entry> flood = {{"manifest.json", kManifest}, {"base.png", kPng}};
  // With the manifest and the picture this makes two entries more than the limit. Those two come
  // first, so a complete pack has already been seen when the import is refused.
  for (std::size_t i = 0; i < pet::kMaxArchiveEntries; ++i) flood.push_back({"junk/" + std::to_string(i) + ".txt", ""});
  make_archive(dir.path / "flood.zip", flood, true);
  std::vector<pet::ImportProgress> heard;
  auto r = pet::import_pet_pack(root, dir.path / "flood.zip", [&](const pet::ImportProgress& p) { heard.push_back(p); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "角色包条目过多（超过 4096 个）");
  ASSERT_FALSE(heard.empty());
  // The last report still belongs to unpacking and stands at the limit of 4096, not at the 4098
  // entries the archive holds.
  EXPECT_EQ(heard.back().phase, "unpack");
  EXPECT_EQ(heard.back().done, 4096u);

  // A pack that imports reports its unpacking, then each image decoded of all.
  make_archive(dir.path / "good.zip",
               {{"manifest.json", kManifest}, {"base.png", kPng}, {"a.jpg", kJpeg}, {"b.webp", kWebp}, {"c.gif", kAnimatedGif}},
               true);
  // The reports of the refused import must go, or front() would still show the first of them.
  heard.clear();
  auto good = pet::import_pet_pack(root, dir.path / "good.zip", [&](const pet::ImportProgress& p) { heard.push_back(p); });
  ASSERT_TRUE(good.ok()) << good.error().text().shown(words_for_test());
  // Five entries but four assets: the manifest is not an image. The check phase counts the same
  // four, as done and as total.
  EXPECT_EQ(good.value()["assets"].size(), 4u);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front().phase, "unpack");
  EXPECT_EQ(heard.back().phase, "check");
  EXPECT_EQ(heard.back().done, 4u);
  EXPECT_EQ(heard.back().total, 4u);
  EXPECT_EQ(heard.back().bytes, 0u);
}

TEST(PetPacks, AssetsTakeThePacksOwnModeNotTheSources) {
  // Images from a card or another system's disk often come executable or
  // with odd bits: the pack's copies are the program's plain files.
  TempDir dir;
  auto root = dir.path / "pet-packs";
  auto src = dir.path / "src";
  stdfs::create_directories(src);
  write(src / "manifest.json", R"({"id":"other","name":"Bird","base":"base.png"})");
  write(src / "base.png", kPng);
  ::chmod((src / "base.png").c_str(), 0775);
  write(dir.path / "cat.gif", kGif);
  ::chmod((dir.path / "cat.gif").c_str(), 0700);
  struct Case {
    stdfs::path source;
    std::string asset;
  };
  // One folder and one single picture, so both ways of copying are covered. The picture is stored
  // under the name base.gif.
  for (const auto& c : {Case{src, "base.png"}, Case{dir.path / "cat.gif", "base.gif"}}) {
    auto r = pet::import_pet_pack(root, c.source);
    ASSERT_TRUE(r.ok()) << c.source << ": " << r.error().text().shown(words_for_test());
    auto copy = root / r.value()["manifest"]["id"].get<std::string>() / c.asset;
    // The word struct is needed because a function named stat exists too.
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 0111 holds the three execute bits. The sources are 0775 and 0700, which leave 0111 and 0100
    // under this mask, so a copied mode would fail in both cases.
    EXPECT_EQ(st.st_mode & 0111, 0u) << c.source << " mode " << std::oct << (st.st_mode & 0777);
    // The owner must still be able to read and write the copy.
    EXPECT_EQ(st.st_mode & 0600, 0600u);
  }
}

TEST(PetPacks, ImportFormsExportAndList) {
  TempDir dir;
  auto root = dir.path / "pet-packs";
  // Listing before the first import gives an empty array and must not create the folder.
  EXPECT_EQ(pet::list_pet_packs(root).value(), Json::array());
  EXPECT_FALSE(stdfs::exists(root));

  // The extension is matched regardless of case, and the copy gets the lower-case name base.gif.
  write(dir.path / "cat.GIF", kGif);
  auto img = pet::import_pet_pack(root, dir.path / "cat.GIF");
  ASSERT_TRUE(img.ok()) << img.error().text().shown(words_for_test());
  // m refers into img, so img must stay unchanged while m is used. A single picture has no
  // manifest, so the importer writes one: the name is the file's stem, and the picture serves as
  // base and thumbnail.
  const auto& m = img.value()["manifest"];
  EXPECT_EQ(m["name"], "cat");
  EXPECT_EQ(m["base"], "base.gif");
  EXPECT_EQ(m["thumbnail"], "base.gif");
  EXPECT_EQ(m["version"], "1.0");
  EXPECT_EQ(m["size"], (Json{{"w", 150}, {"h", 190}}));
  EXPECT_FALSE(m.contains("states"));

  // A folder: only images are copied; the manifest gets the new id.
  auto src = dir.path / "src";
  stdfs::create_directories(src);
  write(src / "manifest.json", R"({"id":"other","name":"Bird","base":"base.png"})");
  write(src / "base.png", kPng);
  write(src / "notes.txt", "x");
  auto folder = pet::import_pet_pack(root, src);
  ASSERT_TRUE(folder.ok()) << folder.error().text().shown(words_for_test());
  auto id = folder.value()["manifest"]["id"].get<std::string>();
  EXPECT_FALSE(stdfs::exists(root / id / "notes.txt"));
  // Reads the file and not the returned value, to see what was stored. The source manifest has
  // neither kind nor schema; the import fills them in.
  auto on_disk = Json::parse(std::ifstream(root / id / "manifest.json"));
  EXPECT_EQ(on_disk["kind"], "image");
  EXPECT_EQ(on_disk["schema"], 1);

  // Export and import again: a new id, the same name and images.
  ASSERT_TRUE(pet::export_pet_pack(root, id, dir.path / "bird.aipet").ok());
  auto again = pet::import_pet_pack(root, dir.path / "bird.aipet");
  ASSERT_TRUE(again.ok()) << again.error().text().shown(words_for_test());
  // The exported file carries the old id, yet the import gives a new one, so the pack it came from
  // is not overwritten.
  EXPECT_NE(again.value()["manifest"]["id"], id);
  EXPECT_EQ(again.value()["assets"], folder.value()["assets"]);

  // Reads the list anew at each call, so it shows what is on disk at that moment.
  auto names = [&] {
    std::vector<std::string> out;
    auto packs = pet::list_pet_packs(root).value();
    for (const auto& p : packs) out.push_back(p["manifest"]["name"]);
    return out;
  };
  // cat was imported first but comes last, so the list does not follow the order of import. Two
  // packs may share a name.
  EXPECT_EQ(names(), (std::vector<std::string>{"Bird", "Bird", "cat"}));

  // Exchange files whose asset names would escape or overwrite the manifest.
  struct Bad {
    const char* asset;
    const char* error;
  };
  // All three carry the bytes of a valid PNG, so the name is the reason for refusal. manifest.json
  // fails as an unsupported type and so cannot replace the pack's own manifest.
  for (const auto& b : {Bad{"../x.png", "非法素材文件名: ../x.png"}, Bad{"a.txt", "不支持的素材类型: a.txt"},
                        Bad{"manifest.json", "不支持的素材类型: manifest.json"}}) {
    Json env{{"manifest", {{"id", "x"}, {"name", "N"}, {"base", "b.png"}}},
             {"assets", {{b.asset, "data:image/png;base64," + encoding::base64_encode(kPng)}}}};
    write(dir.path / "bad.aipet", env.dump());
    auto r = pet::import_pet_pack(root, dir.path / "bad.aipet");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()), b.error);
  }
  // The refused files added no pack.
  EXPECT_EQ(names().size(), 3u);
  // An id becomes a folder name under root, so a slash or a dot in it is an error. A well-formed
  // id without a pack is just false.
  EXPECT_EQ(pet::delete_pet_pack(root, "a/b").error().text().shown(words_for_test()), "非法角色 id");
  EXPECT_EQ(pet::delete_pet_pack(root, "a.b").error().text().shown(words_for_test()), "非法角色 id");
  EXPECT_FALSE(pet::delete_pet_pack(root, "missing").value());
  // Unlike deleting, exporting a missing pack is an error, as there is nothing to write.
  EXPECT_EQ(pet::export_pet_pack(root, "missing", dir.path / "m.aipet").error().text().shown(words_for_test()), "未找到: 角色不存在: missing");
}
