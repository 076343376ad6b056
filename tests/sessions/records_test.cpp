// The session list, trash, recent projects and snippets in a real sessions.db.
#include <algorithm>
#include <functional>

#include "base/json_access.h"
#include "fixture.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;

// Call it only with an id that has a row: the expectation records a miss without stopping, and the
// row is dereferenced next. Trashed sessions are found too, which the soft delete test relies on.
Session get(World& w, const std::string& id) {
  auto r = db_get_session(w.db, id);
  EXPECT_TRUE(r.ok() && *r);
  return **r;
}

TEST(SessionRecords, InsertDefaultsAndTitleSource) {
  World w;
  struct Case {
    std::string title;
    std::string source;
  } cases[] = {{"新会话", "default"}, {"New Session", "default"}, {"new session", "user"}, {"修复 bug", "user"}};
  // The source follows from the exact title: the two built-in titles count as "default", while
  // "new session" in lower case is already a user's title.
  for (const auto& c : cases) {
    NewSession s;
    s.id = "id-" + c.title;
    s.title = c.title;
    // Empty text stands for "not given" in these three members. The first two must read back as
    // absent and the workspace as "local", so readers have no second empty form to handle.
    s.effort = "";
    s.forked_from_cli_session_id = "";
    s.workspace_id = "";
    ASSERT_TRUE(db_insert_session(w.db, s).ok());
    auto row = get(w, s.id);
    EXPECT_EQ(row.title_source, c.source) << c.title;
    EXPECT_EQ(row.effort, std::nullopt);
    EXPECT_EQ(row.forked_from_cli_session_id, std::nullopt);
    EXPECT_EQ(row.workspace_id, "local");
    // Unlike effort, a model that was not given reads back as an empty string and not as absent.
    EXPECT_EQ(row.model, "");
    EXPECT_EQ(row.cli_args, std::nullopt);
    EXPECT_EQ(row.provider_id, "claude-code");
    EXPECT_EQ(row.status, "active");
    EXPECT_EQ(row.color, "#22c55e");
  }
  // An empty workspace, a lock flag of another type and a NULL memory mark read as "local", false, false.
  w.exec("UPDATE sessions SET workspace_id = '', is_locked = 'yes', has_memory = NULL WHERE id = 'id-新会话'");
  auto row = get(w, "id-新会话");
  EXPECT_EQ(row.workspace_id, "local");
  EXPECT_FALSE(row.is_locked);
  EXPECT_FALSE(row.has_memory);
  // The JSON form has the 21 keys in order.
  Json j = row;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing the vectors checks names and order together, so a member added, dropped or moved in
  // the JSON form fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "project_path", "is_favorite", "is_locked", "status",
                                            "last_message", "claude_session_id", "color", "provider_id", "cli_args",
                                            "has_memory", "model", "effort", "forked_from_cli_session_id",
                                            "workspace_id", "created_at", "updated_at", "deleted_at", "binding_state",
                                            "title_source"}));
}

TEST(SessionRecords, CreateRefusesAnExistingId) {
  World w;
  CreateSessionInput in;
  in.id = "fixed";
  // The input carries an id but no title, so the row also shows the title given by default.
  auto first = create_session(w.db, in);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->title, "新会话");
  // The same input again must be an error, neither a second row nor a silent success, because the
  // id is what callers address the session by.
  auto again = create_session(w.db, in);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text().shown(words_for_test()), "参数无效: 会话 id 'fixed' 已存在");
}

TEST(SessionRecords, SoftDeleteFavouriteAndLock) {
  World w;
  auto id = w.session("a", "/p", std::nullopt);
  // Both toggles and the lock setter return the state after the call, hence true then false for
  // the favourite, and false for a lock that was just taken off.
  EXPECT_TRUE(*db_toggle_session_favorite(w.db, id));
  EXPECT_FALSE(*db_toggle_session_favorite(w.db, id));
  EXPECT_TRUE(*toggle_session_lock(w.db, id));
  EXPECT_FALSE(*set_session_lock(w.db, id, false));
  ASSERT_TRUE(db_soft_delete_session(w.db, id).ok());
  // A session already in the trash counts as not found for a second soft delete.
  auto twice = db_soft_delete_session(w.db, id);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind(), AppError::Kind::NotFound);
  // message() is the bare sentence; text(), checked at the end of this test, puts the words for
  // the error's kind in front of it.
  EXPECT_EQ(twice.error().message().shown(words_for_test()), "会话 '" + id + "' 不存在");
  EXPECT_TRUE(db_list_sessions(w.db)->empty());
  // The trashed row has left the listing but can still be read by its id, now with its deletion
  // time set.
  EXPECT_TRUE(get(w, id).deleted_at.has_value());
  auto unknown = db_toggle_session_favorite(w.db, "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text().shown(words_for_test()), "未找到: 会话 'nope' 不存在");
}

// The library's order (favourites first, then the latest change) read
// through its index and through a plain sort must agree, ties included:
// sessions changed at the same second keep the order they were made in, for
// the whole list and for every page and filter of it.
TEST(SessionRecords, ListingOrderKeepsTiesInCreationOrderWithAndWithoutItsIndex) {
  World w;
  struct Row {
    std::string id, project, model, updated;
    bool favorite;
  };
  std::vector<Row> made;
  // Ids that do not sort in creation order, three change times, favourites among the ties.
  for (int i = 0; i < 30; ++i) {
    // 7 and 30 share no factor, so the 30 ids are distinct, from s10 to s39. They run s10, s17,
    // s24, s31, s38, s15 and so on, so falling back to id order on a tie would give a visibly
    // different list.
    Row r{"s" + std::to_string((i * 7) % 30 + 10), i % 2 ? "/a" : "/b", i % 3 ? "m1" : "m2",
          "2026-01-0" + std::to_string(1 + i % 3) + " 10:00:00", i % 4 == 0};
    CreateSessionInput in;
    in.id = r.id;
    in.project_path = r.project;
    in.model = r.model;
    ASSERT_TRUE(create_session(w.db, in).ok());
    made.push_back(r);
  }
  // Times and favourites are written by SQL once all rows exist, so the ties are exact and do not
  // depend on how fast the rows were created.
  for (const auto& r : made)
    w.exec("UPDATE sessions SET updated_at = '" + r.updated + "', is_favorite = " + (r.favorite ? "1" : "0") +
           " WHERE id = '" + r.id + "'");
  // One row goes to the trash; it must be missing from every listing below, and the expected list
  // leaves out the same index.
  w.exec("UPDATE sessions SET deleted_at = '2026-01-09 00:00:00' WHERE id = '" + made[5].id + "'");
  std::vector<Row> live;
  for (std::size_t i = 0; i < made.size(); ++i)
    if (i != 5) live.push_back(made[i]);
  // The stable sort is what carries creation order through ties, as live was filled in that order.
  // The times share one fixed-width layout, so comparing them as text compares them as dates.
  std::stable_sort(live.begin(), live.end(), [](const Row& a, const Row& b) {
    if (a.favorite != b.favorite) return a.favorite;
    return a.updated > b.updated;
  });
  // Generic so that it takes both whole sessions and cards; the order of the ids is all that the
  // page checks need.
  auto ids = [](const auto& r) {
    std::vector<std::string> out;
    for (const auto& s : r.value()) out.push_back(s.id);
    return out;
  };
  // Each filter is paired with the same condition written in C++, so the expected page comes from
  // the test's own rows and not from the query being checked.
  struct Filter {
    SessionFilter filter;
    std::function<bool(const Row&)> keeps;
  };
  // The filter's members are project, model and favourite. An absent member sets no condition,
  // whereas false asks for the sessions that are not favourites. The m2 rows all share one change
  // time, so within each favourite group that filter tests ties alone.
  const Filter filters[] = {
      {{}, [](const Row&) { return true; }},
      {{"/a", std::nullopt, std::nullopt}, [](const Row& r) { return r.project == "/a"; }},
      {{std::nullopt, "m2", std::nullopt}, [](const Row& r) { return r.model == "m2"; }},
      {{std::nullopt, std::nullopt, true}, [](const Row& r) { return r.favorite; }},
      {{"/b", "m1", false}, [](const Row& r) { return r.project == "/b" && r.model == "m1" && !r.favorite; }},
  };
  // The indexed pass has to come first, since the second drops the index and nothing puts it back.
  for (bool indexed : {true, false}) {
    if (!indexed) w.exec("DROP INDEX idx_sessions_listing");
    std::vector<std::string> all;
    for (const auto& r : live) all.push_back(r.id);
    EXPECT_EQ(ids(db_list_sessions(w.db)), all) << "indexed " << indexed;
    // A listing's card holds what the whole row holds in those members.
    auto whole = db_list_sessions(w.db).value();
    // The limit of 200 is well above the 29 live rows, so the cards can be matched with the full
    // list.
    auto cards = db_list_session_cards_matching(w.db, {}, 200).value();
    ASSERT_EQ(cards.size(), whole.size());
    // Rows are compared by position, so a card in the wrong place fails as well as one with a
    // wrong value.
    for (std::size_t i = 0; i < cards.size(); ++i) {
      EXPECT_EQ(cards[i].title, whole[i].title);
      EXPECT_EQ(cards[i].project_path, whole[i].project_path);
      EXPECT_EQ(cards[i].is_favorite, whole[i].is_favorite);
      EXPECT_EQ(cards[i].status, whole[i].status);
      EXPECT_EQ(cards[i].provider_id, whole[i].provider_id);
      EXPECT_EQ(cards[i].model, whole[i].model);
    }
    for (std::size_t f = 0; f < std::size(filters); ++f) {
      std::vector<std::string> expected;
      for (const auto& r : live)
        if (filters[f].keeps(r)) expected.push_back(r.id);
      // The limits cut inside the result, end exactly at its last row, or reach past it. The last
      // filter keeps five rows, so there 4 cuts and 7 already asks for more than exist.
      for (std::size_t limit : {std::size_t{1}, std::size_t{4}, std::size_t{7}, expected.size(), std::size_t{200}}) {
        auto page = ids(db_list_sessions_matching(w.db, filters[f].filter, static_cast<std::int64_t>(limit)));
        // Without the minimum, a limit of 200 would move the iterator past the end of the expected
        // ids.
        std::vector<std::string> want(expected.begin(), expected.begin() + std::min(limit, expected.size()));
        EXPECT_EQ(page, want) << "filter " << f << ", limit " << limit << ", indexed " << indexed;
        auto card_page = ids(db_list_session_cards_matching(w.db, filters[f].filter, static_cast<std::int64_t>(limit)));
        EXPECT_EQ(card_page, want) << "cards, filter " << f << ", limit " << limit << ", indexed " << indexed;
      }
    }
  }
}

// The session list's text, its pieces gathered.
Result<std::string> list_text(const db::Database& db) {
  std::string text;
  // Returning true asks for the next piece. A failure of the writer goes to the caller through TRY
  // in place of a partly gathered text.
  TRY(write_sessions_json(db, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  }));
  return text;
}

// The session list written row by row is the text the list of its records
// encodes to, whatever the rows hold: texts to escape, characters past
// ASCII, bytes that are no UTF-8, the columns read leniently (an empty
// colour, an empty workspace, flags of another type), deleted rows left
// out, favourites first; and an empty list.
TEST(SessionRecords, ListTextIsTheEncodedListOfRecords) {
  World w;
  EXPECT_EQ(list_text(w.db).value(), "[]");
  // Between them the titles hold quotes, a backslash, a newline, a tab, a bare control character,
  // Chinese text and an emoji. The last one has its quote far from the start, beyond the first
  // sixteen bytes.
  const char* titles[] = {"plain", "quote \" and back\\slash", "line\nbreak\ttab\x01", "中文 标题 😀",
                          "a title long enough to be passed sixteen bytes at a time \" at the end"};
  for (const char* t : titles) {
    CreateSessionInput in;
    in.title = t;
    in.project_path = std::string("/p/") + t;
    ASSERT_TRUE(create_session(w.db, in).ok()) << t;
  }
  // The cast stores raw bytes as text, which a bound UTF-8 title could not supply: FF is valid
  // nowhere, and E4 B8 is a three-byte character cut short at the end of the string. The other
  // updates set up the lenient columns, a favourite and a trashed row.
  const char* odd_rows[] = {
      "UPDATE sessions SET color = '', workspace_id = '', has_memory = 'yes', is_locked = 'no' WHERE title = 'plain'",
      "UPDATE sessions SET title = CAST(X'6F6B20FF20E4B8' AS TEXT), last_message = 'm\"' WHERE title LIKE 'quote%'",
      "UPDATE sessions SET is_favorite = 1, cli_args = '--flag \"x\"', effort = '' WHERE title LIKE 'line%'",
      "UPDATE sessions SET deleted_at = '2026-01-09 00:00:00' WHERE title LIKE 'a title%'",
  };
  for (const char* sql : odd_rows) w.exec(sql);
  auto records = db_list_sessions(w.db);
  ASSERT_TRUE(records.ok());
  // Five sessions were made and one was trashed.
  ASSERT_EQ(records->size(), 4u);
  EXPECT_TRUE(records->front().is_favorite);
  auto text = list_text(w.db);
  ASSERT_TRUE(text.ok()) << text.error().text().shown(words_for_test());
  // The two texts are built by different routes, one from rows and one from records, and must
  // agree byte for byte.
  EXPECT_EQ(*text, compact_json(Json(*records)));
  // Agreement alone would also hold if both routes were wrong in the same way, so this pins the
  // result: the stray FF became the replacement character U+FFFD and the text around it was kept.
  EXPECT_NE(text->find("\"ok \xEF\xBF\xBD "), std::string::npos) << *text;
}

// A list longer than one piece reaches its reader in pieces of at least
// kSessionListPiece bytes whose text is the whole list's; a reader that goes
// away after the first piece is handed no other.
TEST(SessionRecords, LongListGoesOutInPiecesUntilTheReaderGoes) {
  World w;
  // The 120 rows are there to fill at least three pieces, so that a middle piece is checked
  // besides the first and the last.
  for (int i = 0; i < 120; ++i) {
    CreateSessionInput in;
    in.title = "session with a \"quoted\" title " + std::to_string(i);
    in.project_path = "/p/" + std::to_string(i % 7);
    ASSERT_TRUE(create_session(w.db, in).ok());
  }
  std::vector<std::string> pieces;
  ASSERT_TRUE(write_sessions_json(w.db, [&](std::string_view p) {
                pieces.emplace_back(p);
                return true;
              }).ok());
  ASSERT_GE(pieces.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The last piece holds whatever is left and may be shorter, so the minimum size is not asked
    // of it.
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size(), kSessionListPiece) << i;
    }
    joined += pieces[i];
  }
  EXPECT_EQ(joined, compact_json(Json(db_list_sessions(w.db).value())));
  EXPECT_EQ(joined, list_text(w.db).value());

  int handed = 0;
  // A reader that stops is no failure: the call still succeeds, and the count shows that it was
  // not called again.
  ASSERT_TRUE(write_sessions_json(w.db, [&](std::string_view) {
                ++handed;
                return false;
              }).ok());
  EXPECT_EQ(handed, 1);
}

TEST(SessionRecords, UpdateTouchesOnlyPresentFields) {
  World w;
  auto id = w.session("a", "/p", std::nullopt);
  // A change time far in the past makes a touched row show at once; with the creation time, an
  // update within the same second would look like none. Status starts as "closed" so that setting
  // "active" is a real change.
  w.exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00', status = 'closed'");

  UpdateSessionInput status_color;
  status_color.status = "active";
  status_color.color = "#ff0000";
  ASSERT_TRUE(update_session_field(w.db, id, status_color).ok());
  auto row = get(w, id);
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.color, "#ff0000");
  // Status and colour leave the change time alone, so setting them does not move the session in a
  // list sorted by that time.
  EXPECT_EQ(row.updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ(row.title, "a");

  // A new title does more than the other two fields: it marks the title as the user's and renews
  // the change time.
  UpdateSessionInput title;
  title.title = "b";
  ASSERT_TRUE(update_session_field(w.db, id, title).ok());
  row = get(w, id);
  EXPECT_EQ(row.title, "b");
  EXPECT_EQ(row.title_source, "user");
  EXPECT_NE(row.updated_at, "2000-01-01 00:00:00");

  UpdateSessionInput effort;
  effort.effort = "high";
  ASSERT_TRUE(update_session_field(w.db, id, effort).ok());
  EXPECT_EQ(get(w, id).effort, "high");
  // An empty effort clears the stored one, which differs from leaving the member unset, where the
  // column is not touched.
  effort.effort = "";
  ASSERT_TRUE(update_session_field(w.db, id, effort).ok());
  EXPECT_EQ(get(w, id).effort, std::nullopt);

  // An update that names no field is refused as invalid input instead of passing as a change of
  // nothing.
  auto empty = update_session_field(w.db, id, UpdateSessionInput{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), AppError::Kind::InvalidInput);
  auto unknown = update_session_field(w.db, "nope", title);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_command_error().code, "NOT_FOUND");
  // Setting the model of an unknown session succeeds, unlike the field update just above, so
  // callers cannot use it to learn whether the session exists.
  EXPECT_TRUE(set_session_model(w.db, "nope", "m").ok());
}

TEST(SessionRecords, BindingAndDefaultTitles) {
  World w;
  // The title matters: being a built-in one, it gives the row the "default" source that the title
  // update below depends on.
  auto id = w.session("新会话", "/p", std::nullopt);
  EXPECT_TRUE(*bind_session_cli_id_if_null(w.db, id, "c1", "hook"));
  // The result tells whether this call did the binding. The first id stays, so a later report with
  // another id cannot move the session to a different transcript.
  EXPECT_FALSE(*bind_session_cli_id_if_null(w.db, id, "c2", "hook"));
  EXPECT_EQ(get(w, id).claude_session_id, "c1");
  EXPECT_EQ(get(w, id).binding_state, "bound");
  EXPECT_TRUE(*update_session_title_if_default(w.db, id, "from cli"));
  UpdateSessionInput t;
  t.title = "mine";
  // Once the user has named the session, an automatic title is turned down with false and the
  // user's title stays.
  ASSERT_TRUE(update_session_field(w.db, id, t).ok());
  EXPECT_FALSE(*update_session_title_if_default(w.db, id, "again"));
  EXPECT_EQ(get(w, id).title, "mine");
}

TEST(SessionTrash, ListCountRestoreAndPurgeByAge) {
  World w;
  auto old_local = w.session("old", "/p", std::nullopt);
  auto young_local = w.session("young", "/p", std::nullopt);
  auto old_remote = w.session("remote", "/p", std::nullopt, "claude-code", "remote:h1");
  auto live = w.session("live", "/p", std::nullopt);
  // Eight and six days lie on either side of the purge's age limit. The remote session is given
  // the same age as the old local one, so that only the workspace tells them apart.
  w.exec("UPDATE sessions SET deleted_at = datetime('now', '-8 day', 'localtime') WHERE id IN ('" + old_local +
         "', '" + old_remote + "')");
  w.exec("UPDATE sessions SET deleted_at = datetime('now', '-6 day', 'localtime') WHERE id = '" + young_local + "'");
  EXPECT_EQ(*trash_count(w.db), 3u);
  auto trash = list_trashed_sessions(w.db);
  ASSERT_TRUE(trash.ok());
  EXPECT_EQ(trash->front().id, young_local);  // most recently trashed first

  auto purged = purge_expired_trash(w.db);
  ASSERT_TRUE(purged.ok());
  // Of the three in the trash, one goes: the young one has not reached the limit, and the remote
  // one is kept despite its age.
  EXPECT_EQ(*purged, 1);
  EXPECT_FALSE(db_get_session(w.db, old_local)->has_value());
  EXPECT_TRUE(db_get_session(w.db, young_local)->has_value());
  EXPECT_TRUE(db_get_session(w.db, old_remote)->has_value());
  EXPECT_TRUE(db_get_session(w.db, live)->has_value());

  ASSERT_TRUE(restore_session(w.db, young_local).ok());
  // After the purge and the restore, the remote session is the one left in the trash.
  EXPECT_EQ(*trash_count(w.db), 1u);
  // Restoring an id that has no row is not an error, whereas deleting a row reports through its
  // result whether there was one.
  EXPECT_TRUE(restore_session(w.db, "unknown").ok());
  EXPECT_TRUE(*delete_session_row(w.db, old_remote));
  EXPECT_FALSE(*delete_session_row(w.db, old_remote));
  // Two rows are left under /p by now, the restored one and the live one. Deleting by project does
  // not need them to be in the trash first, and a repeat finds nothing and returns 0.
  EXPECT_EQ(*delete_sessions_by_project(w.db, "/p"), 2);
  EXPECT_EQ(*delete_sessions_by_project(w.db, "/p"), 0);
}

TEST(RecentProjects, PerWorkspaceAndCounted) {
  World w;
  // Adding the same path again raises its use count in place of making a second entry. Lists are
  // kept apart by workspace, so /b does not show up under "local".
  ASSERT_TRUE(add_recent_project(w.db, "/a", "local").ok());
  ASSERT_TRUE(add_recent_project(w.db, "/a", "local").ok());
  ASSERT_TRUE(add_recent_project(w.db, "/b", "remote:h").ok());
  auto local = db_list_recent_projects(w.db, "local");
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].use_count, 2);
  auto remote = db_list_recent_projects(w.db, "remote:h");
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_EQ((*remote)[0].path, "/b");
  // An empty path is refused.
  EXPECT_FALSE(add_recent_project(w.db, "", "local").ok());
}

TEST(Snippets, CreateValidateUpdateDelete) {
  World w;
  CreateSnippetInput in{"", "c", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(create_snippet(w.db, in).error().text().shown(words_for_test()), "参数无效: 标题不能为空");
  in = {"t", "", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(create_snippet(w.db, in).error().text().shown(words_for_test()), "参数无效: 内容不能为空");
  in = {"  ", "body", std::string("cat"), true, std::vector<std::string>{"name", "age"}};
  // A title of two spaces is accepted: the check is for an empty string, and blanks are not
  // trimmed first.
  auto s = create_snippet(w.db, in);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->variables, (std::vector<std::string>{"name", "age"}));
  EXPECT_TRUE(s->is_template);

  // Members left unset keep their stored values. Setting is_template to false is a real change,
  // distinct from leaving it out.
  UpdateSnippetInput up;
  up.content = "new";
  up.is_template = false;
  ASSERT_TRUE(update_snippet(w.db, s->id, up).ok());
  ASSERT_TRUE(increment_snippet_use(w.db, s->id).ok());
  auto list = db_list_snippets(w.db);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].content, "new");
  EXPECT_FALSE((*list)[0].is_template);
  // The count began at 0, and updating the snippet did not add to it; the one recorded use did.
  EXPECT_EQ((*list)[0].use_count, 1);

  // Stored variables that are not JSON read back as an empty list.
  w.exec("UPDATE snippets SET variables = 'not json'");
  EXPECT_TRUE((*db_list_snippets(w.db))[0].variables.empty());

  // Updating or deleting a snippet that has no row is an error naming the id, so the second delete
  // below fails where the first succeeded.
  EXPECT_EQ(update_snippet(w.db, "nope", up).error().text().shown(words_for_test()), "未找到: 代码片段 'nope' 不存在");
  ASSERT_TRUE(delete_snippet(w.db, s->id).ok());
  EXPECT_EQ(delete_snippet(w.db, s->id).error().text().shown(words_for_test()), "未找到: 代码片段 '" + s->id + "' 不存在");
}

}  // namespace
}  // namespace brinvel::sessions_test
