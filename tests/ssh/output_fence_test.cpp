// The fence between what a host's shell prints at start-up and a command's
// own output: the stream in pieces of every size, the mark split between
// them, chatter on either side of the mark, and a shell that never ran the
// command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/testing.h"
#include "ssh/output_fence.h"

namespace brinvel::ssh {
namespace {

std::string through(OutputFence& fence, const std::string& stream, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < stream.size(); at += piece) out += fence.feed(std::string_view(stream).substr(at, piece));
  return out;
}

TEST(SshOutputFence, PassesOnlyWhatFollowsTheMarkHoweverTheStreamIsCut) {
  const std::string mark = new_output_mark();
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  };
  const Case cases[] = {
      {"no chatter", mark + "main\n", "main\n"},
      {"a banner line", "BANNER\n" + mark + "## main\n M a.txt\n", "## main\n M a.txt\n"},
      {"a banner without its newline", "BANNER" + mark + "main", "main"},
      {"nothing after the mark", "motd\n" + mark, ""},
      {"the mark's text again in the output", "x\n" + mark + "a" + mark + "b", "a" + mark + "b"},
      {"chatter past the kept tail", std::string(200000, 'c') + mark + "out", "out"},
  };
  for (const auto& c : cases)
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, mark.size() - 1, mark.size() + 1, std::size_t{65536}}) {
      OutputFence fence(mark);
      EXPECT_EQ(through(fence, c.stream, piece), c.want) << c.name << ", pieces of " << piece;
      EXPECT_TRUE(fence.passed()) << c.name;
      EXPECT_EQ(fence.unfenced_rest(), "") << c.name;
    }
}

TEST(SshOutputFence, AStreamWithoutTheMarkIsTheShellsAlone) {
  const std::string mark = new_output_mark();
  OutputFence fence(mark);
  // A mark of another command is not this one's.
  EXPECT_EQ(through(fence, "bash: warning\n" + new_output_mark() + "out", 4), "");
  EXPECT_FALSE(fence.passed());
  EXPECT_EQ(fence.unfenced_rest().substr(0, 14), "bash: warning\n");
}

// The command line as a shell runs it, after a start-up that prints on both streams.
TEST(SshOutputFence, TheCommandLineMarksBothStreamsBeforeTheCommand) {
  const std::string mark = new_output_mark();
  EXPECT_NE(mark, new_output_mark());
  brinvel::testing::TempDir dir;
  const std::string err_file = (dir.path() / "err").string();
  const std::string line = "{ echo BANNER; echo BANNER >&2; " +
                           fenced_command(mark, "printf 'out\\n'; printf 'err\\n' >&2; exit 3") + "; } 2>" +
                           err_file;
  FILE* p = ::popen(line.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  OutputFence out_fence(mark), err_fence(mark);
  EXPECT_EQ(through(out_fence, out, 5), "out\n");
  EXPECT_EQ(through(err_fence, brinvel::testing::read_text(dir.path() / "err"), 5), "err\n");
}

}  // namespace
}  // namespace brinvel::ssh
