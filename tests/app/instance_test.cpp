/*
 * Checks how a process gets an instance number of its own and which directories, labels and
 * environment follow from it. Selection works through lock files in a data directory, with slot
 * records that let a supervised process find its number again; each returned choice owns its lock,
 * so the tests steer the outcome by keeping or releasing earlier choices. The later tests cover
 * pure path naming, the environment overlay handed to children, and the scan for other instances
 * that have data to import.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "app/instance.h"
#include "base/process.h"
#include "support.h"

namespace brinvel::app {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The first --instance argument settles the matter even when its value is bad, so a later valid
// one is not consulted. Values are decimal, with a leading plus or zeros allowed, and must fit 32
// unsigned bits: 4294967295 is the largest, and one more gives no instance instead of wrapping to
// 0.
TEST(InstanceArgs, FirstInstanceArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {{"--instance", "3"}, 3u},
      {{"--instance=3"}, 3u},
      {{"--foo", "--instance=07"}, 7u},
      {{"--instance=+5"}, 5u},
      {{"--instance=x"}, std::nullopt},
      {{"--instance=x", "--instance=3"}, std::nullopt},  // the first one decides
      {{"--instance=4294967296"}, std::nullopt},
      {{"--instance=4294967295"}, 4294967295u},
      {{"--instance"}, std::nullopt},
      {{"--instance="}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(parse_instance_args(c.args), c.expected) << shown;
  }
}

// Letters, digits, hyphen and underscore stay, so separators and dots can't carry the id out of
// the directory when it becomes part of a file name. If nothing is left there is no id at all.
TEST(InstanceArgs, EndpointIdKeepsOnlySafeCharacters) {
  EXPECT_EQ(filter_endpoint_id("ab-C_9"), "ab-C_9");
  EXPECT_EQ(filter_endpoint_id("../x/y z"), "xyz");
  EXPECT_EQ(filter_endpoint_id("../ /."), std::nullopt);
}

TEST(SlotRecords, RecyclesOnlyRecordsOlderThanSevenDays) {
  TempDir dir;
  auto now = stdfs::file_time_type::clock::now();
  // Seven days: 7 * 24 * 3600 = 604800 seconds. A record exactly that old survives and one a
  // millisecond older goes, so the comparison is strict.
  auto week = std::chrono::seconds(604800);
  struct Case {
    std::string name;
    stdfs::file_time_type mtime;
    bool survives;
  };
  const std::vector<Case> cases = {
      {".instance-slot-exact", now - week, true},
      {".instance-slot-older", now - week - std::chrono::milliseconds(1), false},
      {".instance-slot-month", now - week * 4, false},
      {".instance-slot-future", now + std::chrono::hours(1), true},
      {".instance-slot-fresh", now - std::chrono::hours(2), true},
      {"default.lock", now - week * 4, true},  // not a slot record
  };
  for (const auto& c : cases) {
    write_text(dir / c.name, "default");
    // The time is set after writing, because the write itself would stamp the file with the
    // present.
    stdfs::last_write_time(dir / c.name, c.mtime);
  }
  // Two of the six go, the older and the month-old record. The old default.lock stays because
  // cleaning goes by name as well as age.
  EXPECT_EQ(recycle_stale_slot_records(dir.path(), now), 2u);
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(dir / c.name), c.survives) << c.name;
}

// The default comes first and the next is 2; there is no instance 1. These choices live in one
// process, so the test needs locks that conflict between separate openings in the same process,
// which classic fcntl record locks do not.
TEST(InstanceSelection, AutomaticChoiceTakesTheFirstFreeInstance) {
  TempDir dir;
  auto first = select_instance(dir.path(), std::nullopt, {}).value();
  EXPECT_EQ(first.instance, std::nullopt);
  EXPECT_TRUE(first.lock.held());
  auto second = select_instance(dir.path(), std::nullopt, {}).value();
  EXPECT_EQ(second.instance, 2u);
  EXPECT_TRUE(second.lock.held());
  // The default instance is free again once its holder lets go.
  first.lock.release();
  auto third = select_instance(dir.path(), std::nullopt, {}).value();
  EXPECT_EQ(third.instance, std::nullopt);
  // Lock files exist on disk whether or not they are held. Whether an instance is free depends on
  // the lock, not on the file being there.
  EXPECT_TRUE(stdfs::exists(dir / "default.lock"));
  EXPECT_TRUE(stdfs::exists(dir / "instance-2.lock"));
}

TEST(InstanceSelection, BeyondNinetyNineEveryInstanceStillHasItsOwnLock) {
  TempDir dir;
  std::vector<InstanceChoice> held;
  // Every choice is stored, since dropping one would free its lock. Ninety-nine choices are the
  // default plus 2 to 99, so the last is 99.
  for (int i = 0; i < 99; ++i) held.push_back(select_instance(dir.path(), std::nullopt, {}).value());
  EXPECT_EQ(held.back().instance, 99u);
  auto hundred = select_instance(dir.path(), std::nullopt, {}).value();
  EXPECT_EQ(hundred.instance, 100u);
  EXPECT_TRUE(hundred.lock.held());
  // A second overflow process must not share instance 100's data.
  auto next = select_instance(dir.path(), std::nullopt, {}).value();
  EXPECT_EQ(next.instance, 101u);
  EXPECT_TRUE(next.lock.held());
}

TEST(InstanceSelection, ExplicitInstanceHeldElsewhereIsRefused) {
  TempDir dir;
  auto holder = select_instance(dir.path(), 3u, {}).value();
  EXPECT_EQ(holder.instance, 3u);
  EXPECT_TRUE(holder.lock.held());
  // An explicit request is refused when taken, instead of moving on to a free number as automatic
  // choice does.
  auto second = select_instance(dir.path(), 3u, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text().shown(words_for_test()), "实例 3 已在另一个进程中运行，不能再次启动");
  holder.lock.release();
  EXPECT_TRUE(select_instance(dir.path(), 3u, {}).value().lock.held());
}

TEST(InstanceSelection, SupervisedProcessComesBackThroughItsSlotRecord) {
  TempDir dir;
  // True marks the process as supervised; only then is the endpoint id used to find a slot record.
  InstanceEnv env{true, std::string("ep/1")};  // filtered to "ep1"
  auto slot = dir / ".instance-slot-ep1";

  // No record yet: claims the default and remembers it.
  auto a = select_instance(dir.path(), std::nullopt, env).value();
  EXPECT_EQ(a.instance, std::nullopt);
  EXPECT_EQ(read_text(slot), "default");
  // Released so that the default is free in the next step, where getting 5 shows that the record
  // wins over the first free instance.
  a.lock.release();

  // A record of 5 with instance 5 free comes back as 5; the record stays.
  write_text(slot, "5\n");
  auto b = select_instance(dir.path(), std::nullopt, env).value();
  EXPECT_EQ(b.instance, 5u);
  EXPECT_TRUE(b.lock.held());

  // Instance 5 taken, the default free: becomes the default and rewrites the record.
  auto c = select_instance(dir.path(), std::nullopt, env).value();
  // b still holds 5 here, so the recorded number can't be had and selection falls back to the
  // normal order.
  EXPECT_EQ(c.instance, std::nullopt);
  EXPECT_EQ(read_text(slot), "default");

  // Unsupervised processes ignore records.
  write_text(slot, "5");
  auto d = select_instance(dir.path(), std::nullopt, InstanceEnv{false, std::string("ep1")}).value();
  // b holds 5 and c holds the default, which leaves 2 as the first free number. The record is
  // neither followed nor rewritten.
  EXPECT_EQ(d.instance, 2u);
  EXPECT_EQ(read_text(slot), "5");
}

TEST(InstanceSelection, TwoProcessesCompetingGetDifferentInstances) {
  TempDir dir;
  // The directory is made before either child starts, and the output files lie outside it, so the
  // two compete for the locks alone.
  stdfs::create_directories(dir / "data");
  auto a = testing::start_child("select", {}, dir / "a.out", {(dir / "data").string()});
  auto b = testing::start_child("select", {}, dir / "b.out", {(dir / "data").string()});
  // Different numbers come out only if the locks overlap in time: had one child gone before the
  // other chose, both would report the default.
  ASSERT_TRUE(a.wait_output("instance=", std::chrono::seconds(20)));
  ASSERT_TRUE(b.wait_output("instance=", std::chrono::seconds(20)));
  std::vector<std::string> got{testing::last_line_with(dir / "a.out", "instance="),
                              testing::last_line_with(dir / "b.out", "instance=")};
  // Either child may win. Sorting puts '2' before 'd', so the assertions don't depend on which one
  // did.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], "instance=2 locked=1");
  EXPECT_EQ(got[1], "instance=default locked=1");
  EXPECT_EQ(a.wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(b.wait(std::chrono::seconds(10)), 0);

  // Both gone: the next process is the default instance again (locks died with them).
  auto c = select_instance(dir / "data", std::nullopt, {}).value();
  EXPECT_EQ(c.instance, std::nullopt);
}

// A descriptor that stayed open across exec could keep the lock held by a child after the instance
// itself had gone. The flag is read directly, without starting a child.
TEST(InstanceSelection, LockIsNotInheritedByChildren) {
  TempDir dir;
  auto held = select_instance(dir.path(), std::nullopt, {}).value();
  ASSERT_TRUE(held.lock.held());
  int flags = ::fcntl(held.lock.fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// Names are derived from the home path alone, which needn't exist. The default instance needs no
// overlay because the agents find their usual directories themselves. For opencode and pi the
// number goes on the parent directory, so XDG_DATA_HOME names that parent and the agent's own
// subdirectory follows. The eight overlay entries match the eight directories.
TEST(AgentDirs, DefaultAndNumberedInstances) {
  stdfs::path home = "/h";
  auto d = agent_dirs_for(home, std::nullopt);
  EXPECT_EQ(d.claude, "/h/.claude");
  EXPECT_EQ(d.opencode, "/h/.local/share/opencode");
  EXPECT_EQ(d.pi, "/h/.pi/agent");
  EXPECT_TRUE(agent_env_overlay(home, std::nullopt, d).empty());

  auto n = agent_dirs_for(home, 4u);
  EXPECT_EQ(n.claude, "/h/.claude-instance-4");
  EXPECT_EQ(n.codex, "/h/.codex-instance-4");
  EXPECT_EQ(n.gemini, "/h/.gemini-instance-4");
  EXPECT_EQ(n.opencode, "/h/.local/share/opencode-instance-4/opencode");
  EXPECT_EQ(n.grok, "/h/.grok-instance-4");
  EXPECT_EQ(n.kimi, "/h/.kimi-code-instance-4");
  EXPECT_EQ(n.codebuddy, "/h/.codebuddy-instance-4");
  EXPECT_EQ(n.pi, "/h/.pi-instance-4/agent");
  auto o = agent_env_overlay(home, 4u, n);
  EXPECT_EQ(o.size(), 8u);
  EXPECT_EQ(o["CLAUDE_CONFIG_DIR"], "/h/.claude-instance-4");
  EXPECT_EQ(o["XDG_DATA_HOME"], "/h/.local/share/opencode-instance-4");
  EXPECT_EQ(o["PI_CODING_AGENT_DIR"], "/h/.pi-instance-4/agent");
}

TEST(AgentDirs, OverlayReachesChildrenWithoutTouchingThisProcess) {
  testing::ScopedEnv env({{"CLAUDE_CONFIG_DIR", std::nullopt}});
  process::set_inherited_overlay({{"CLAUDE_CONFIG_DIR", std::string("/h/.claude-instance-4")}});
  EXPECT_EQ(std::getenv("CLAUDE_CONFIG_DIR"), nullptr);
  EXPECT_EQ(process::effective_env("CLAUDE_CONFIG_DIR"), "/h/.claude-instance-4");
  auto r = process::run(process::Command("/bin/sh", {"-c", "printf %s \"$CLAUDE_CONFIG_DIR\""}), {});
  // The overlay is state of the whole process, so it is cleared before the ASSERT, which could
  // otherwise return early and leave it for later tests.
  process::set_inherited_overlay({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "/h/.claude-instance-4");
  EXPECT_EQ(process::effective_env("CLAUDE_CONFIG_DIR"), std::nullopt);
}

// Development data goes under a dev directory and puts "-dev" ahead of any instance number in the
// agent paths. The Claude account file sits directly in the home for the production default, but
// inside the Claude directory for development.
TEST(InstanceDirsNaming, ProductionDevelopmentAndNumbered) {
  stdfs::path root = "/d", home = "/h";
  auto prod = instance_data_dir_in(root, home, std::nullopt, false);
  EXPECT_EQ(prod.data_dir, "/d");
  EXPECT_EQ(prod.db_path, "/d/sessions.db");
  EXPECT_EQ(prod.claude_account_file, "/h/.claude.json");
  EXPECT_EQ(prod.opencode_data, "/h/.local/share/opencode");

  auto dev = instance_data_dir_in(root, home, std::nullopt, true);
  EXPECT_EQ(dev.data_dir, "/d/dev");
  EXPECT_EQ(dev.claude_dir, "/h/.claude-dev");
  EXPECT_EQ(dev.claude_account_file, "/h/.claude-dev/.claude.json");
  EXPECT_EQ(dev.opencode_data, "/h/.local/share/opencode-dev/opencode");

  auto dev3 = instance_data_dir_in(root, home, 3u, true);
  EXPECT_EQ(dev3.data_dir, "/d/dev/instance-3");
  EXPECT_EQ(dev3.codex_home, "/h/.codex-dev-instance-3");
  EXPECT_EQ(dev3.opencode_data, "/h/.local/share/opencode-dev-instance-3/opencode");

  EXPECT_EQ(instance_label(std::nullopt, false), "默认实例");
  EXPECT_EQ(instance_label(3u, false), "实例 3");
  EXPECT_EQ(instance_label(std::nullopt, true), "[开发] 默认实例");
  EXPECT_EQ(instance_label(5u, true), "[开发] 实例 5");
  EXPECT_EQ(mcp_endpoint_file("/d", 5u), "/d/mcp-rpc-instance-5.json");
  EXPECT_EQ(mcp_endpoint_file("/d", std::nullopt), "/d/mcp-rpc.json");
}

// Any database or agent directory makes an instance listable. Number 9 has just a Codex directory,
// and 5 is left out for having neither. Names that aren't a 32-bit number are passed over, and 07
// and 7 give one entry, the one with the database. The result runs from the default through rising
// numbers to the development tree.
TEST(ImportableInstances, ScanListsOtherInstancesWithData) {
  testing::TestHome t;
  InstanceState running;
  running.data_dir = t.data_dir();
  running.instance = 2;
  auto d = t.data_dir();
  write_text(d / "instance-2/sessions.db", "");  // the running one: never listed
  stdfs::create_directories(d / "instance-07");  // the same number as instance-7
  write_text(d / "instance-7/sessions.db", "");
  stdfs::create_directories(d / "instance-5");  // no database, no agent dirs
  stdfs::create_directories(d / "instance-x");
  write_text(d / "instance-3.lock", "");
  stdfs::create_directories(d / "instance-4294967296");
  stdfs::create_directories(t.home / ".claude");  // the default instance has data
  stdfs::create_directories(t.home / ".codex-instance-9");
  write_text(d / "instance-9", "");  // an entry need not be a directory
  write_text(d / "dev/sessions.db", "");

  auto list = list_importable_instances(running);
  ASSERT_TRUE(list.ok()) << list.error().text().shown(words_for_test());
  std::vector<std::string> labels;
  for (auto& i : *list) labels.push_back(i.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"默认实例", "实例 7", "实例 9", "[开发] 默认实例"}));
  EXPECT_FALSE((*list)[0].db_exists);
  EXPECT_TRUE((*list)[1].db_exists);
  EXPECT_FALSE((*list)[0].crossEnv);
  EXPECT_TRUE((*list)[3].crossEnv);
  Json j = (*list)[3];
  std::string wire = j.dump();
  // The text is cut before db_path because what follows depends on the temporary home.
  EXPECT_EQ(wire.substr(0, wire.find(",\"db_path\"")), R"({"instance_id":null,"label":"[开发] 默认实例","crossEnv":true)");
}

// With no instance number set, the running instance is the default one, so its Claude directory
// isn't offered as a source.
TEST(ImportableInstances, DefaultInstanceIsSkippedWhenItIsTheRunningOne) {
  testing::TestHome t;
  InstanceState running;
  running.data_dir = t.data_dir();
  stdfs::create_directories(t.home / ".claude");
  auto list = list_importable_instances(running);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace brinvel::app
