// The pet pack import row through the program's command table: it runs off
// the window's thread, so the other rows answer while an import waits on its
// file, and it tells how far it got by events.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>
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

TEST(PetImportRow, OtherRowsAnswerWhileAnImportWaitsAndAnEntryFloodIsRefused) {
  DispatchHarness h;
  auto state = platform::open_app_database(h.dir.path() / "data", {});
  ASSERT_TRUE(state.ok());
  h.app.state().manage(state.value());
  h.served = &command_table();
  h.ready();
  std::signal(SIGPIPE, SIG_IGN);  // the import stops reading once it has refused

  // A named pipe stands for a slow file: the import blocks opening it until
  // the writer below comes.
  const auto pipe = h.dir.path() / "many.zip";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string zip = zip_of_empty_files(300000);
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::thread writer([&] {
    {
      // Also written if the import held the caller (then the test fails instead of hanging).
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return answered; });
    }
    int fd = ::open(pipe.c_str(), O_WRONLY);
    for (std::size_t at = 0; fd >= 0 && at < zip.size();) {
      auto n = ::write(fd, zip.data() + at, zip.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });

  ReplyBox imported;
  ASSERT_TRUE(h.dispatcher->dispatch(h.invocation("pet_pack_import", {{"srcPath", pipe.string()}}, imported)));
  EXPECT_EQ(describe(h.dispatch("pet_pack_list")), "json []");
  EXPECT_FALSE(imported.arrived()) << "the import answered before its file had a byte";
  {
    std::lock_guard lk(mu);
    answered = true;
  }
  cv.notify_all();
  auto reply = imported.wait(std::chrono::seconds(120));
  writer.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(describe(*reply), "error 角色包条目过多（超过 4096 个）");

  std::vector<std::uint64_t> counts;
  for (const auto& e : h.app.events()) {
    if (e.event != "pet-pack-import-progress") continue;
    EXPECT_EQ(e.payload["srcPath"], pipe.string());
    EXPECT_EQ(e.payload["phase"], "unpack");
    counts.push_back(e.payload["done"].get<std::uint64_t>());
  }
  ASSERT_FALSE(counts.empty());
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), 4096u);
  const auto packs = state.value()->instance_dir / "pet-packs";
  EXPECT_TRUE(!std::filesystem::exists(packs) || std::filesystem::is_empty(packs));
}

}  // namespace
}  // namespace brinvel::commands
