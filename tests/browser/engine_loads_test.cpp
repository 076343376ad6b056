// What a shell tells of a view's loads when the engine reports them in the
// orders a busy machine brings: a navigation sent to a tab whose first page
// has not come yet must get its own load's answer, whatever the engine still
// had to tell of the first load and whenever the network's password prompt
// arrives. Each order is played into the bridge's page marks, which
// browser_navigate reads: the failure it answers is the one of a load begun
// after its mark.
#include "shell/engine_loads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;

// What the engine reports, in the order it reports it.
enum class Engine { Ask, Start, Commit, Password, CancelElsewhere, CancelHere, Finish };

struct Played {
  std::string told;  // S started, C committed, F failed, E ended
  PageMark mark;     // the tab's mark after the last signal
};

// Plays the signals as the GTK shell takes them, telling the bridge what it
// tells; `before` gets the mark as it stood when the navigation was asked
// (just before the second Ask).
Played play(const std::string& label, const std::vector<Engine>& signals, PageMark* before) {
  shell::EngineLoads loads;
  Played out;
  int asks = 0;
  auto tell = [&](shell::PageLoad phase, char letter) {
    shell::PageLoadEvent e;
    e.phase = phase;
    if (phase == shell::PageLoad::Failed) {
      e.failure = shell::LoadFailure::Password;
      e.detail = "127.0.0.1 (vault)";
    }
    note_page_load(label, e);
    out.told += letter;
  };
  for (Engine s : signals) {
    switch (s) {
      case Engine::Ask:
        if (++asks == 2) *before = page_mark(label);
        loads.asked();
        tell(shell::PageLoad::Started, 'S');
        break;
      case Engine::Start:
        if (loads.started()) tell(shell::PageLoad::Started, 'S');
        break;
      case Engine::Commit:
        loads.committed();
        tell(shell::PageLoad::Committed, 'C');
        break;
      case Engine::Password:
        if (loads.failing()) tell(shell::PageLoad::Failed, 'F');
        break;
      case Engine::CancelElsewhere: loads.cancelled(true); break;
      case Engine::CancelHere: loads.cancelled(false); break;
      case Engine::Finish:
        if (loads.finished()) tell(shell::PageLoad::Finished, 'E');
        break;
    }
  }
  out.mark = page_mark(label);
  return out;
}

TEST(EngineLoads, ANavigationAtOnceAfterATabOpenedGetsItsOwnLoadsAnswer) {
  using E = Engine;
  struct Case {
    const char* name;
    std::vector<Engine> signals;
    const char* told;
    bool failed;  // the navigation's load failed (the password prompt)
  };
  const Case cases[] = {
      {"the engine tells the start only after the prompt", {E::Ask, E::Ask, E::Password, E::Start, E::Finish}, "SSFE",
       true},
      {"the prompt after the start", {E::Ask, E::Ask, E::Start, E::Password, E::Finish}, "SSFE", true},
      {"the first load's start told after the ask, then its cancel and end",
       {E::Ask, E::Ask, E::Start, E::CancelElsewhere, E::Finish, E::Start, E::Password, E::Finish}, "SSFE", true},
      {"the first load's document arrives after the ask",
       {E::Ask, E::Ask, E::Commit, E::CancelElsewhere, E::Finish, E::Start, E::Password, E::Finish}, "SSCFE", true},
      {"the first load's end arrives after the ask, then the page comes",
       {E::Ask, E::Ask, E::Finish, E::Start, E::Commit, E::Finish}, "SSCE", false},
      // The asked load cancelled at its own address (stopped on purpose)
      // ends as itself.
      {"the asked load cancelled at its address", {E::Ask, E::Ask, E::Start, E::CancelHere, E::Finish}, "SSE", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string label = "embed-order-" + std::to_string(n++);
    PageMark before;
    auto played = play(label, c.signals, &before);
    EXPECT_EQ(played.told, c.told) << c.name;
    // One load told for the view's first address, one for the navigation's.
    EXPECT_EQ(before.loads, 1u) << c.name;
    EXPECT_EQ(played.mark.loads, 2u) << c.name;
    EXPECT_TRUE(played.mark.settled) << c.name;
    if (c.failed) {
      ASSERT_TRUE(played.mark.failure) << c.name;
      EXPECT_GT(played.mark.failure->load, before.loads) << c.name;
      EXPECT_EQ(played.mark.failure->why, shell::LoadFailure::Password) << c.name;
    } else {
      EXPECT_FALSE(played.mark.failure) << c.name;
    }
    note_page_load(label, shell::PageLoadEvent{shell::PageLoad::Closed});
  }
}

// A page's own loads are told as the engine reports them: each start is a
// load, each failure told once, each end once.
TEST(EngineLoads, APagesOwnLoadsAreToldAsTheEngineReportsThem) {
  shell::EngineLoads loads;
  EXPECT_TRUE(loads.started());
  EXPECT_TRUE(loads.loading());
  EXPECT_FALSE(loads.replaced_load());
  loads.committed();
  EXPECT_TRUE(loads.has_committed());
  EXPECT_TRUE(loads.failing());
  EXPECT_FALSE(loads.failing());
  EXPECT_TRUE(loads.finished());
  EXPECT_FALSE(loads.finished());
  // A cancel of a page's own load never makes the shell wait for an ask.
  EXPECT_TRUE(loads.started());
  loads.cancelled(true);
  EXPECT_FALSE(loads.awaiting_asked());
  EXPECT_TRUE(loads.finished());
  // After the page's process ended a failure is told again.
  EXPECT_TRUE(loads.started());
  EXPECT_TRUE(loads.failing());
  loads.process_gone();
  EXPECT_FALSE(loads.loading());
  EXPECT_TRUE(loads.failing());
  // An asked load the ended process never began is over: the next start is
  // a load of its own.
  loads.asked();
  loads.process_gone();
  EXPECT_FALSE(loads.awaiting_asked());
  EXPECT_TRUE(loads.started());
}

}  // namespace
}  // namespace brinvel::browsertest
