// The SFTP packets an upload writes and the server's replies it reads
// (ssh/sftp_wire.h): requests byte for byte as version 3 lays them out, and a
// table of replies, whole, cut, malformed, answering another request or
// refusing in the server's words. Uploads through Debian's sftp-server are in
// the script ssh_transfers_real.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ssh/sftp_wire.h"

namespace brinvel::ssh::sftp_wire {
namespace {

// SFTP numbers go most significant byte first: 0x01020304 becomes the bytes 1, 2, 3, 4. The braces
// build a string of exactly four characters, so zero bytes are kept.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A string is its length and then its bytes, with no terminator: "h1" takes six bytes, 0, 0, 0, 2,
// 'h', '1'.
std::string str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }
// The length field counts the type byte and the body but not itself. For close_packet(8, "h1") the
// body is 4 + 6 = 10 bytes, the length says 11 and the whole packet is 15.
std::string pkt(std::uint8_t type, const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}

TEST(SftpWire, RequestsAreLaidOutAsVersionThree) {
  // INIT carries no request id; the version stands where the other requests have theirs.
  EXPECT_EQ(init_packet(), pkt(kInit, u32(3)));
  // The open flags are write, create and truncate, so an older file of that name is emptied. The
  // 0x04 after them says that the attributes hold permissions and nothing else.
  EXPECT_EQ(open_packet(7, "/up/a.part", 0666),
            pkt(kOpen, u32(7) + str("/up/a.part") + u32(0x02 | 0x08 | 0x10) + u32(0x04) + u32(0666)));
  EXPECT_EQ(close_packet(8, "h1"), pkt(kClose, u32(8) + str("h1")));
  EXPECT_EQ(remove_packet(9, "/up/a.part"), pkt(kRemove, u32(9) + str("/up/a.part")));
  EXPECT_EQ(fsync_packet(10, "h1"), pkt(kExtended, u32(10) + str("fsync@openssh.com") + str("h1")));
  // The buffer starts dirty on purpose: write_packet must replace its contents, not append, so
  // that one buffer can serve chunk after chunk.
  std::string out = "left over from the last chunk";
  // An offset past 4 GiB shows that all 64 bits are sent: the high word is 1 and the low word 2.
  write_packet(out, 11, "h1", 0x1'0000'0002ULL, "data");
  EXPECT_EQ(out, pkt(kWrite, u32(11) + str("h1") + u32(1) + u32(2) + str("data")));
}

TEST(SftpWire, RepliesAreReadOrRefusedByTheirLengths) {
  using O = ReadStep::Outcome;
  // This reply is 28 bytes: 4 of length, 1 of type, 4 of id, 4 of code, 11 for "Success" and 4 for
  // the empty language tag.
  const std::string status_ok = pkt(kStatus, u32(5) + u32(0) + str("Success") + str(""));
  struct Case {
    const char* what;
    std::string in;
    O outcome;
    std::size_t consumed;
  };
  // Only a whole reply consumes bytes, and only its own: 28 of the 34 in the fourth row. A short
  // STATUS is 4 + 1 + 4 + 4 = 13. A length above kMaxReply is refused at once, without waiting for
  // the body it announces, while a believable length with too few bytes behind it just needs more.
  const Case cases[] = {
      {"nothing yet", "", O::NeedMore, 0},
      {"half a length", std::string("\0\0", 2), O::NeedMore, 0},
      {"a length without its body", status_ok.substr(0, status_ok.size() - 1), O::NeedMore, 0},
      {"a whole reply and the start of the next", status_ok + status_ok.substr(0, 6), O::Reply, status_ok.size()},
      {"a STATUS of the first drafts, ending at its code", pkt(kStatus, u32(5) + u32(4)), O::Reply, 13},
      {"a reply of no bytes", u32(0), O::Malformed, 0},
      {"a reply longer than any server sends", u32(kMaxReply + 1) + "x", O::Malformed, 0},
      {"a STATUS cut before its code", pkt(kStatus, u32(5) + "\0\0"), O::Malformed, 0},
      {"a HANDLE whose string runs past the reply", pkt(kHandle, u32(5) + u32(40) + "abc"), O::Malformed, 0},
      {"a STATUS message running past the reply", pkt(kStatus, u32(5) + u32(4) + u32(99) + "no"), O::Malformed, 0},
      {"a VERSION with an extension cut short", pkt(kVersion, u32(3) + str("fsync@openssh.com") + u32(5)),
       O::Malformed, 0},
  };
  for (const auto& c : cases) {
    const auto step = read_reply(c.in);
    EXPECT_EQ(step.outcome, c.outcome) << c.what;
    EXPECT_EQ(step.consumed, c.consumed) << c.what;
    // The error has words exactly when the outcome is Malformed.
    EXPECT_EQ(step.error.shown(words_for_test()).empty(), c.outcome != O::Malformed) << c.what;
  }
}

TEST(SftpWire, RepliesCarryTheirFields) {
  auto version = read_reply(pkt(kVersion, u32(3) + str("posix-rename@openssh.com") + str("1") +
                                              str("fsync@openssh.com") + str("1")));
  ASSERT_EQ(version.outcome, ReadStep::Outcome::Reply);
  EXPECT_EQ(version.reply.version, 3u);
  ASSERT_EQ(version.reply.extensions.size(), 2u);
  EXPECT_EQ(version.reply.extensions[1], std::make_pair(std::string("fsync@openssh.com"), std::string("1")));
  // A handle is opaque bytes and may hold zeros, so it is built with an explicit length; as a
  // plain literal it would end at its first zero.
  auto handle = read_reply(pkt(kHandle, u32(1) + str(std::string("\0\0\0\1", 4))));
  ASSERT_EQ(handle.outcome, ReadStep::Outcome::Reply);
  EXPECT_EQ(handle.reply.id, 1u);
  EXPECT_EQ(handle.reply.handle, std::string("\0\0\0\1", 4));
  // A refusal by the server is still a well-formed reply to the reader; judging its code is left
  // to reply_problem.
  auto refused = read_reply(pkt(kStatus, u32(9) + u32(3) + str("Permission denied") + str("en")));
  ASSERT_EQ(refused.outcome, ReadStep::Outcome::Reply);
  EXPECT_EQ(refused.reply.code, 3u);
  EXPECT_EQ(refused.reply.message, "Permission denied");
}

TEST(SftpWire, AnAnswerIsCheckedAgainstTheRequestItAnswers) {
  // Only the reply is kept and the outcome dropped, so the packets given here have to be whole
  // ones.
  auto reply = [](const std::string& p) { return read_reply(p).reply; };
  const Reply ok = reply(pkt(kStatus, u32(4) + u32(0) + str("Success") + str("")));
  const Reply handle = reply(pkt(kHandle, u32(4) + str("h")));
  struct Case {
    const char* what;
    Reply r;
    std::uint32_t id;
    std::uint8_t want;
    std::optional<std::string> problem;
  };
  // The id counts even for an OK status. A failing status is reported as the server's refusal
  // whichever type was due; only an OK in place of a handle is called the wrong kind. The text
  // starts with the code's name, or "status 77" for a code without one, and the name also stands
  // in when the server sent no words.
  const Case cases[] = {
      {"the OK of a write", ok, 4, kStatus, std::nullopt},
      {"the handle of an open", handle, 4, kHandle, std::nullopt},
      {"the answer to another request", ok, 5, kStatus,
       "the server answered request 4 where request 5 was next"},
      {"a refusal in the server's words", reply(pkt(kStatus, u32(4) + u32(4) + str("Failure") + str(""))), 4,
       kStatus, "Failure: SFTP server: Failure"},
      {"a refusal of an open", reply(pkt(kStatus, u32(4) + u32(3) + str("Permission denied") + str(""))), 4,
       kHandle, "PermissionDenied: SFTP server: Permission denied"},
      {"a refusal without words, named by its code", reply(pkt(kStatus, u32(4) + u32(2))), 4, kStatus,
       "NoSuchFile: SFTP server: NoSuchFile"},
      {"a code past version 3", reply(pkt(kStatus, u32(4) + u32(77) + str("odd") + str(""))), 4, kStatus,
       "status 77: SFTP server: odd"},
      {"an OK where a handle was due", ok, 4, kHandle, "an OK status where HANDLE was due"},
      {"a handle where a status was due", handle, 4, kStatus, "a HANDLE reply where STATUS was due"},
      {"a VERSION in the middle", reply(pkt(kVersion, u32(3))), 4, kStatus, "a VERSION reply to request 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_problem(c.r, c.id, c.want), c.problem) << c.what;
}

}  // namespace
}  // namespace brinvel::ssh::sftp_wire
