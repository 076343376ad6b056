// What a shell tells of a view's loads when the engine reports them in the
// orders a busy machine brings. A navigation sent to a tab whose first page
// has not come yet must get its own load's answer, whatever the engine still
// had to tell of the first load and whenever the network's password prompt
// arrives; a navigation whose load ends the page's process (a redirect to a
// local file) leaves the tab without a page until the view has loaded its
// page again, so the next call reaches the new document. Each order is
// played into the bridge's page marks, which browser_navigate and every
// evaluation read: the failure a navigation answers is the one of a load
// begun after its mark.
#include "shell/engine_loads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browsertest {
namespace {

using namespace browser;

// What the engine reports, in the order it reports it. `Gone`: the page's
// process ended, and the shell loads the page it showed again (the mark is
// taken between its failure and the reload's start); `Mark`: no
// signal, the tab's mark is taken (as a navigation takes it when asked).
enum class Engine { Ask, Start, Commit, Password, CancelElsewhere, CancelHere, Finish, Gone, Mark };

struct Played {
  std::string told;            // S started, C committed, F failed, E ended
  std::vector<PageMark> marks;  // at each Mark, then after the last signal
};

// Plays the signals as the GTK shell takes them, telling the bridge what it
// tells.
Played play(const std::string& label, const std::vector<Engine>& signals) {
  shell::EngineLoads loads;
  Played out;
  auto tell = [&](shell::PageLoadEvent e, char letter) {
    note_page_load(label, e);
    out.told += letter;
  };
  auto phase = [&](shell::PageLoad p, char letter) {
    shell::PageLoadEvent e;
    e.phase = p;
    tell(e, letter);
  };
  for (Engine s : signals) {
    switch (s) {
      case Engine::Ask:
        loads.asked();
        phase(shell::PageLoad::Started, 'S');
        break;
      case Engine::Start:
        if (loads.started()) phase(shell::PageLoad::Started, 'S');
        break;
      case Engine::Commit:
        loads.committed();
        phase(shell::PageLoad::Committed, 'C');
        break;
      case Engine::Password:
        if (loads.failing()) {
          shell::PageLoadEvent e;
          e.phase = shell::PageLoad::Failed;
          e.failure = shell::LoadFailure::Password;
          e.detail = "127.0.0.1 (vault)";
          tell(e, 'F');
        }
        break;
      case Engine::CancelElsewhere: loads.cancelled(true); break;
      case Engine::CancelHere: loads.cancelled(false); break;
      case Engine::Finish:
        if (loads.finished()) phase(shell::PageLoad::Finished, 'E');
        break;
      case Engine::Gone: {
        // As the shell does: the failure told as reloading, then the page
        // asked for again.
        loads.process_gone();
        if (loads.failing()) {
          shell::PageLoadEvent e;
          e.phase = shell::PageLoad::Failed;
          e.failure = shell::LoadFailure::Dropped;
          e.reloading = true;
          tell(e, 'F');
        }
        // Between the failure and the reload's start: a call woken by the
        // failure finds no page to ask.
        out.marks.push_back(page_mark(label));
        loads.asked();
        phase(shell::PageLoad::Started, 'S');
        break;
      }
      case Engine::Mark: out.marks.push_back(page_mark(label)); break;
    }
  }
  out.marks.push_back(page_mark(label));
  return out;
}

TEST(EngineLoads, ANavigationAtOnceAfterATabOpenedGetsItsOwnLoadsAnswer) {
  using E = Engine;
  struct Case {
    const char* name;
    std::vector<Engine> signals;  // after the first Ask and the Mark
    const char* told;
    bool failed;  // the navigation's load failed (the password prompt)
  };
  const Case cases[] = {
      {"the engine tells the start only after the prompt", {E::Ask, E::Password, E::Start, E::Finish}, "SSFE", true},
      {"the prompt after the start", {E::Ask, E::Start, E::Password, E::Finish}, "SSFE", true},
      {"the first load's start told after the ask, then its cancel and end",
       {E::Ask, E::Start, E::CancelElsewhere, E::Finish, E::Start, E::Password, E::Finish}, "SSFE", true},
      {"the first load's document arrives after the ask",
       {E::Ask, E::Commit, E::CancelElsewhere, E::Finish, E::Start, E::Password, E::Finish}, "SSCFE", true},
      {"the first load's end arrives after the ask, then the page comes",
       {E::Ask, E::Finish, E::Start, E::Commit, E::Finish}, "SSCE", false},
      // The asked load cancelled at its own address (stopped on purpose)
      // ends as itself.
      {"the asked load cancelled at its address", {E::Ask, E::Start, E::CancelHere, E::Finish}, "SSE", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string label = "embed-order-" + std::to_string(n++);
    std::vector<Engine> signals{E::Ask, E::Mark};
    signals.insert(signals.end(), c.signals.begin(), c.signals.end());
    auto played = play(label, signals);
    const PageMark& before = played.marks.front();
    const PageMark& after = played.marks.back();
    EXPECT_EQ(played.told, c.told);
    // One load told for the view's first address, one for the navigation's.
    EXPECT_EQ(before.loads, 1u);
    EXPECT_EQ(after.loads, 2u);
    EXPECT_TRUE(after.settled);
    if (c.failed) {
      ASSERT_TRUE(after.failure);
      EXPECT_GT(after.failure->load, before.loads);
      EXPECT_EQ(after.failure->why, shell::LoadFailure::Password);
    } else {
      EXPECT_FALSE(after.failure);
    }
    note_page_load(label, shell::PageLoadEvent{shell::PageLoad::Closed});
  }
}

// A navigation of a page with a document whose load ends the page's process
// (the engine does so for a redirect to a local file): its failure is told,
// and the tab has no page to answer until the page shown is loaded again,
// whatever the engine still tells of the ended load; that reload is one load,
// ends, and the page's next load is told as its own.
TEST(EngineLoads, ALoadThatEndsThePagesProcessIsAnsweredWithThePageLoadedAgain) {
  using E = Engine;
  struct Case {
    const char* name;
    std::vector<Engine> signals;  // after the navigation's start and the process's end
  };
  const Case cases[] = {
      {"the new process's start, document and end", {E::Start, E::Commit, E::Finish}},
      {"the ended load's cancel before the new start", {E::CancelElsewhere, E::Start, E::Commit, E::Finish}},
      {"the ended load's cancel after the new start", {E::Start, E::CancelElsewhere, E::Commit, E::Finish}},
      {"the document before the engine's start", {E::Commit, E::Start, E::Finish}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string label = "embed-gone-" + std::to_string(n++);
    // The page: its first address loaded.
    std::vector<Engine> signals{E::Ask, E::Start, E::Commit, E::Finish, E::Mark, E::Start, E::Gone};
    signals.insert(signals.end(), c.signals.begin(), c.signals.end());
    signals.insert(signals.end(), {E::Mark, E::Start, E::Commit, E::Finish});
    auto played = play(label, signals);
    ASSERT_EQ(played.marks.size(), 4u);
    const PageMark& before = played.marks[0];
    const PageMark& gone = played.marks[1];
    const PageMark& again = played.marks[2];
    const PageMark& next = played.marks[3];
    EXPECT_EQ(played.told, "SCE" "S" "FS" "CE" "SCE");
    // The navigation's answer: a failure of its own load, told while the
    // tab has no page yet.
    ASSERT_TRUE(gone.failure);
    EXPECT_GT(gone.failure->load, before.loads);
    EXPECT_TRUE(gone.failure->reloading);
    EXPECT_FALSE(gone.settled);
    EXPECT_EQ(gone.document, before.document);
    // The page loaded again: one document more, one load more, ended.
    EXPECT_TRUE(again.settled);
    EXPECT_EQ(again.document, before.document + 1);
    EXPECT_EQ(again.loads, before.loads + 2);
    EXPECT_EQ(again.finished, again.loads);
    // The page's next load is told as a load.
    EXPECT_EQ(next.loads, again.loads + 1);
    EXPECT_EQ(next.finished, next.loads);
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
