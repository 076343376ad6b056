// The pet pack import row through the program's command table: it runs off
// the window's thread, so the other rows answer while an import works, and
// it tells how far it got by events.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "commands/harness.h"
#include "platform/app_state.h"

namespace brinvel::commands {
namespace {

using testing::describe;
using testing::DispatchHarness;
using testing::ReplyBox;

// A zip of `count` empty text files, as its bytes.
std::string zip_of_empty_files(std::size_t count) {
  std::string bytes;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_store(a);
  archive_write_open(
      a, &bytes, nullptr,
      [](archive*, void* out, const void* data, std::size_t n) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  for (std::size_t i = 0; i < count; ++i) {
    archive_entry_clear(e);
    archive_entry_set_pathname(e, ("f" + std::to_string(i) + ".txt").c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, 0);
    archive_write_header(a, e);
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return bytes;
}

TEST(PetImportRow, OtherRowsAnswerWhileAnImportWorksAndAnEntryFloodIsRefused) {
  DispatchHarness h;
  auto state = platform::open_app_database(h.dir.path() / "data", {});
  ASSERT_TRUE(state.ok());
  h.app.state().manage(state.value());
  h.served = &command_table();
  h.ready();

  const auto zip = h.dir.path() / "many.zip";
  {
    std::ofstream out(zip, std::ios::binary);
    out << zip_of_empty_files(300000);
  }
  // The import is held at its first report of progress until the other row
  // has answered: it is then known to be at work, on a thread of its own.
  std::mutex mu;
  std::condition_variable cv;
  bool working = false, answered = false;
  std::vector<Json> progress;
  h.app.set_event_listener([&](const shell::EmittedEvent& e) {
    if (e.event != "pet-pack-import-progress") return;
    std::unique_lock lk(mu);
    progress.push_back(e.payload);
    working = true;
    cv.notify_all();
    // A ceiling only a hang reaches: then the test fails instead of hanging.
    cv.wait_for(lk, std::chrono::minutes(5), [&] { return answered; });
  });

  ReplyBox imported;
  ASSERT_TRUE(h.dispatcher->dispatch(h.invocation("pet_pack_import", {{"srcPath", zip.string()}}, imported)));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::minutes(5), [&] { return working; })) << "the import never reported progress";
  }
  EXPECT_EQ(describe(h.dispatch("pet_pack_list")), "json []");
  EXPECT_FALSE(imported.arrived()) << "the import answered while it was held";
  {
    std::lock_guard lk(mu);
    answered = true;
  }
  cv.notify_all();
  auto reply = imported.wait(std::chrono::seconds(120));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(describe(*reply), "error 角色包条目过多（超过 4096 个）");

  std::vector<std::uint64_t> counts;
  {
    std::lock_guard lk(mu);
    for (const auto& p : progress) {
      EXPECT_EQ(p["srcPath"], zip.string());
      EXPECT_EQ(p["phase"], "unpack");
      counts.push_back(p["done"].get<std::uint64_t>());
    }
  }
  ASSERT_FALSE(counts.empty());
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), 4096u);
  const auto packs = state.value()->instance_dir / "pet-packs";
  EXPECT_TRUE(!std::filesystem::exists(packs) || std::filesystem::is_empty(packs));
}

}  // namespace
}  // namespace brinvel::commands
