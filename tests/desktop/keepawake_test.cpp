// Holders and the inhibitor: acquire/release pairs counted against a facility
// that counts the handles it has out.
#include "desktop/keepawake.h"

#include <gtest/gtest.h>

namespace brinvel::desktoptest {
namespace {

using desktop::InhibitHandle;
using desktop::KeepAwakeState;

struct CountingFacility : desktop::KeepAwakeFacility {
  int requests = 0;
  int out = 0;
  bool refuse = false;
  struct Handle : InhibitHandle {
    explicit Handle(int& n) : n(n) { ++n; }
    ~Handle() override { --n; }
    int& n;
  };
  Result<std::unique_ptr<InhibitHandle>> inhibit(std::string_view, std::string_view) override {
    ++requests;
    if (refuse) return err("no power manager");
    return std::unique_ptr<InhibitHandle>(new Handle(out));
  }
};

TEST(KeepAwake, PairsOfAcquireAndRelease) {
  // Each step: op ("+" acquire, "-" release), session; then handles out and requests made.
  struct Step {
    char op;
    std::string id;
    int out, requests;
  };
  const std::vector<std::vector<Step>> scripts = {
      {{'+', "A", 1, 1}, {'+', "B", 1, 1}, {'-', "A", 1, 1}, {'-', "B", 0, 1}},
      {{'+', "A", 1, 1}, {'+', "A", 1, 1}, {'-', "A", 0, 1}},
      {{'-', "never", 0, 0}, {'+', "A", 1, 1}, {'-', "never", 1, 1}, {'-', "A", 0, 1}, {'+', "B", 1, 2}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE("script " + std::to_string(i));
    auto f = std::make_shared<CountingFacility>();
    KeepAwakeState s(f);
    for (const auto& step : scripts[i]) {
      if (step.op == '+') {
        ASSERT_TRUE(s.acquire(step.id).ok());
      } else
        s.release(step.id);
      EXPECT_EQ(f->out, step.out) << step.op << step.id;
      EXPECT_EQ(f->requests, step.requests) << step.op << step.id;
      EXPECT_EQ(s.inhibited(), step.out == 1);
    }
  }
}

// A request after a refused one is answered with the truth: refused again
// while nothing keeps the machine awake, granted once the desktop agrees.
TEST(KeepAwake, ARequestAfterARefusalAsksAgainAndTellsTheTruth) {
  auto f = std::make_shared<CountingFacility>();
  f->refuse = true;
  KeepAwakeState s(f);
  auto first = s.acquire("A");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text().shown(words_for_test()), "申请 wake lock 失败: no power manager");
  auto second = s.acquire("B");
  ASSERT_FALSE(second.ok()) << "nothing keeps the machine awake";
  EXPECT_EQ(f->requests, 2);
  EXPECT_FALSE(s.inhibited());
  f->refuse = false;
  EXPECT_TRUE(s.acquire("C").ok());
  EXPECT_EQ(f->requests, 3);
  EXPECT_TRUE(s.inhibited());
  EXPECT_EQ(s.holder_count(), 3u);
  // Held now: the next one joins without a request, and the last to leave drops it.
  EXPECT_TRUE(s.acquire("D").ok());
  EXPECT_EQ(f->requests, 3);
  for (const char* id : {"A", "B", "C", "D"}) s.release(id);
  EXPECT_EQ(f->out, 0);
}

TEST(KeepAwake, ExitReleasesWhateverIsHeld) {
  auto f = std::make_shared<CountingFacility>();
  KeepAwakeState s(f);
  ASSERT_TRUE(s.acquire("A").ok());
  ASSERT_TRUE(s.acquire("B").ok());
  s.release_all();
  EXPECT_EQ(f->out, 0);
  EXPECT_EQ(s.holder_count(), 0u);
  ASSERT_TRUE(s.acquire("C").ok());
  EXPECT_EQ(f->out, 1);
}

TEST(KeepAwake, AgentWorkHoldsOneHandleWhileAnySessionWorks) {
  // Each step: working terminals, working chats, an interface holder's
  // acquire (+) or release (-) or nothing; then handles out and requests made.
  struct Step {
    std::size_t terminals, chats;
    char ui;
    int out, requests;
    bool holding;
  };
  const std::vector<Step> steps = {
      {0, 0, ' ', 0, 0, false}, {1, 0, ' ', 1, 1, true}, {2, 1, ' ', 1, 1, true}, {0, 1, ' ', 1, 1, true},
      {0, 1, '+', 1, 1, true},  {0, 0, ' ', 1, 1, false}, {0, 0, '-', 0, 1, false}, {0, 2, ' ', 1, 2, true},
      {0, 0, ' ', 0, 2, false},
  };
  auto f = std::make_shared<CountingFacility>();
  auto state = std::make_shared<KeepAwakeState>(f);
  std::size_t terminals = 0, chats = 0;
  desktop::AgentWorkKeepAwake work(state, {[&] { return terminals; }, [&] { return chats; }});
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto& st = steps[i];
    terminals = st.terminals;
    chats = st.chats;
    if (st.ui == '+') {
      ASSERT_TRUE(state->acquire("session-ui").ok());
    }
    if (st.ui == '-') state->release("session-ui");
    EXPECT_EQ(work.check(), st.terminals + st.chats);
    EXPECT_EQ(f->out, st.out);
    EXPECT_EQ(f->requests, st.requests);
    EXPECT_EQ(work.holding(), st.holding);
  }
}

TEST(KeepAwake, AgentWorkAfterARefusalAndAtExit) {
  auto f = std::make_shared<CountingFacility>();
  f->refuse = true;
  auto state = std::make_shared<KeepAwakeState>(f);
  std::size_t working = 1;
  desktop::AgentWorkKeepAwake work(state, {[&] { return working; }});
  work.check();
  EXPECT_TRUE(work.holding());
  EXPECT_EQ(f->out, 0);
  work.check();
  EXPECT_EQ(f->requests, 1);  // no request again while the refused holder stays
  working = 0;
  work.check();
  EXPECT_EQ(state->holder_count(), 0u);
  f->refuse = false;
  working = 1;
  work.check();
  EXPECT_EQ(f->out, 1);
  // Exit: the inhibitor goes even while sessions still work.
  state->release_all();
  EXPECT_EQ(f->out, 0);
}

// The probes are added by several modules, some before the keep-awake is
// made and some after: every asker gets the one registry, and the check
// counts whatever was added by the time it runs.
TEST(KeepAwake, WorkProbesAddedBeforeAndAfterTheCheckIsMadeAllCount) {
  shell::StateRegistry registry;
  std::size_t codex = 0, terminals = 0, chats = 0;
  desktop::work_probes(registry)->add([&] { return codex; });
  auto f = std::make_shared<CountingFacility>();
  auto state = std::make_shared<KeepAwakeState>(f);
  auto probes = desktop::work_probes(registry);
  probes->add([&] { return terminals; });
  desktop::AgentWorkKeepAwake work(state, {[probes] { return probes->count(); }});
  desktop::work_probes(registry)->add([&] { return chats; });
  EXPECT_EQ(probes->size(), 3u);
  EXPECT_EQ(work.check(), 0u);
  EXPECT_FALSE(work.holding());
  codex = 1;
  chats = 2;
  EXPECT_EQ(work.check(), 3u);
  EXPECT_TRUE(work.holding());
  EXPECT_EQ(f->out, 1);
  codex = chats = 0;
  terminals = 1;
  EXPECT_EQ(work.check(), 1u);
  terminals = 0;
  EXPECT_EQ(work.check(), 0u);
  EXPECT_EQ(f->out, 0);
}

}  // namespace
}  // namespace brinvel::desktoptest
