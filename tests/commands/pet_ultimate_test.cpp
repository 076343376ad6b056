// The pet's full-screen effect window: what it is made with, one at a time,
// and gone by itself after its five seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/harness.h"

namespace brinvel::commands {
namespace {

using testing::caller;
using testing::describe;
using testing::DispatchHarness;

TEST(PetUltimate, CoversTheMonitorLetsClicksThroughAndClosesAfterFiveSeconds) {
  DispatchHarness h;
  h.served = &command_table();
  h.ready();
  EXPECT_EQ(describe(h.dispatch("pet_ultimate_show", Json::object(), caller("main"))), "json true");
  auto w = h.app.headless_window("pet-ultimate");
  ASSERT_NE(w, nullptr);
  const auto& o = w->options();
  EXPECT_EQ(o.url, "index.html#/pet-ultimate");
  EXPECT_TRUE(o.cover_monitor);
  EXPECT_TRUE(o.ignore_cursor);
  EXPECT_TRUE(o.transparent);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_FALSE(o.focus);
  EXPECT_FALSE(o.decorations);
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.shadow);
  // While one shows, asking again opens no second one.
  EXPECT_EQ(describe(h.dispatch("pet_ultimate_show", Json::object(), caller("desktop-pet"))), "json false");

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.app.get_window("pet-ultimate") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.app.get_window("pet-ultimate"), nullptr) << "the effect window is still there";
  EXPECT_EQ(describe(h.dispatch("pet_ultimate_show", Json::object(), caller("main"))), "json true");
}

}  // namespace
}  // namespace brinvel::commands
