// The events the program sends its pages are the modules' declarations: the
// listing the interface's types are generated from holds each module's list
// in module order, each name once (one owner), each with its payload's type
// and the schema of the record it names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "commands/modules.h"

namespace brinvel {
namespace {

const std::string kEventListInvoke = std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke";

TEST(EventList, IsTheModulesDeclarationsEachOnceWithItsPayload) {
  std::vector<std::string> declared;
  std::set<std::string> seen;
  for (const auto& m : commands::all_modules())
    for (const auto& list : m.events)
      for (const auto& e : list) {
        EXPECT_FALSE(e.name.empty()) << m.name;
        EXPECT_TRUE(seen.insert(std::string(e.name)).second) << e.name << " is declared twice";
        declared.emplace_back(e.name);
      }

  auto r = process::run_child_with_timeout(process::Command(kEventListInvoke, {"--list-event-types"}), 60);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_TRUE(r->status.exited && r->status.code == 0) << r->err;
  const Json listed = Json::parse(r->out);
  std::vector<std::string> names;
  std::map<std::string, Json> payload;
  for (const auto& e : listed.at("events")) {
    names.push_back(e.at("name").get<std::string>());
    payload[names.back()] = e.at("payload");
  }
  EXPECT_EQ(names, declared);

  // Each kind of payload as the generator reads it: a record with its schema,
  // a plain type, a list or a map of them, nothing.
  struct Case {
    const char* event;
    const char* kind;
    const char* record;  // the record's name, for a record
  };
  const Case cases[] = {
      {"tool-install-progress", "record", "providers::InstallProgressEvent"},
      {"remote-install-progress", "record", "providers::InstallProgressEvent"},
      {"sftp-transfer-progress", "record", "ssh::TransferProgress"},
      {"ai-commit-chunk", "string", nullptr},
      {"remote-host-disconnected", "string", nullptr},
      {"show-close-dialog", "record", "platform::CloseDialogRequest"},
      {"tool-detection-started", "array", nullptr},
      {"tool-versions-updated", "map", nullptr},
      {"tray:new-session", "null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_TRUE(payload.count(c.event));
    const Json& p = payload[c.event];
    EXPECT_EQ(p.at("kind"), c.kind);
    if (!c.record) continue;
    EXPECT_EQ(p.at("name"), c.record);
    ASSERT_TRUE(listed.at("records").contains(c.record));
    EXPECT_FALSE(listed.at("records").at(c.record).empty());
  }
  // The install stages ride along, in their order.
  ASSERT_FALSE(listed.at("installStages").empty());
  EXPECT_EQ(listed.at("installStages").front().at("word"), "npm");
}

}  // namespace
}  // namespace brinvel
