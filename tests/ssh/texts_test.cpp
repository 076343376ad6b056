// Pure pieces of the SSH subsystem: quoting of remote paths, the
// fingerprint text, the classification of library errors, the read script's
// verdicts, and the limits checked before anything reaches the network.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/encoding.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"

namespace brinvel::ssh {
namespace {

// A leading "~" or "$HOME" is left for the remote shell to expand, in double quotes so that a home
// with spaces stays one word. The rest goes in single quotes, where "$(reboot)" is plain text. A
// single quote inside closes the quoting, adds an escaped quote and opens it again. "~root" and a
// "$HOME" further in are not the home and stay literal.
TEST(SshQuoting, RemotePathKeepsOnlyTheHomeExpandable) {
  const std::pair<std::string, std::string> cases[] = {
      {"~", "\"$HOME\""},
      {"$HOME", "\"$HOME\""},
      {"~/", "\"$HOME\"/''"},
      {"~/.claude/settings.json", "\"$HOME\"/'.claude/settings.json'"},
      {"$HOME/my dir/x", "\"$HOME\"/'my dir/x'"},
      {"~root/x", "'~root/x'"},
      {"/a/$HOME/b", "'/a/$HOME/b'"},
      {"/tmp/it's", "'/tmp/it'\\''s'"},
      {"~/it's", "\"$HOME\"/'it'\\''s'"},
      {"$(reboot)", "'$(reboot)'"},
      {"", "''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_remote_shell_path(in), want) << in;
}

TEST(SshFingerprint, IsOpenSshSha256Text) {
  std::string digest(32, '\0');
  // The bytes run from 3 to 220, so they differ from one another and some lie above 127, where a
  // signed char would be negative.
  for (int i = 0; i < 32; ++i) digest[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 + 3);
  const std::string fp = fingerprint_text(digest);
  // 32 bytes make 44 base64 characters, the last a "=". Without it 43 remain, and with the seven
  // of "SHA256:" that is 50.
  ASSERT_EQ(fp.size(), 50u);
  EXPECT_EQ(fp.substr(0, 7), "SHA256:");
  EXPECT_EQ(fp.find('='), std::string::npos);
  // The digits are the padded base64 of the digest without its padding.
  EXPECT_EQ(fp.substr(7) + "=", encoding::base64_encode(digest));
}

// Letter case does not matter. A refused or timed-out connection is not a lost one, since it was
// never made.
TEST(SshErrors, ConnectionLostPatterns) {
  const std::pair<const char*, bool> cases[] = {
      {"Connection RESET by peer", true},
      {"os error 10054", true},
      {"Broken pipe", true},
      {"unexpected EOF while reading banner", true},
      {"early eof", true},
      {"Connection closed by remote", true},
      {"Connection refused", false},
      {"Timeout connecting to host", false},
  };
  for (const auto& [text, lost] : cases) EXPECT_EQ(is_connection_lost_error(text), lost) << text;
}

TEST(SshErrors, ChannelOpenFailureTexts) {
  struct Case {
    std::string library;
    bool gone;
    std::string starts;
  };
  // The number in brackets chooses the sentence, not the words after it. Reasons 1, 2 and 4 have
  // sentences of their own, reason 3 shares the one for a dead connection, and a text that is no
  // refusal is quoted behind the name of the failed call.
  const Case cases[] = {
      {"Channel opening failure: channel 3 error (1) prohibited", false, "服务器管理策略禁止开这个通道（"},
      {"Channel opening failure: channel 3 error (2) open failed", false, "服务器拒绝开新的 SSH 会话通道（"},
      {"Channel opening failure: channel 3 error (4) resource", false, "服务器资源不足，暂时无法开新通道（"},
      {"Channel opening failure: channel 3 error (3) unknown type", false, "SSH 连接已失效（"},
      {"Socket error: disconnected", true, "SSH 连接已失效（"},
      {"Some other trouble", false, "channel_open_session 失败: Some other trouble"},
  };
  for (const auto& c : cases) {
    const std::string t = channel_open_error_text(c.library, c.gone).shown(words_for_test());
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the expected words.
    EXPECT_EQ(t.rfind(c.starts, 0), 0u) << c.library << " -> " << t;
  }
  // Reason 2 also names MaxSessions, the sshd setting that limits the sessions on one connection.
  EXPECT_NE(channel_open_error_text("Channel opening failure: channel 0 error (2) x", false)
                .shown(words_for_test())
                .find("MaxSessions"),
            std::string::npos);
}

TEST(SshErrors, TheServersRefusalIsReadOnceFromTheLibrarysText) {
  struct Case {
    std::string library;
    // A value of -1 is a refusal whose number could not be read. The opening words decide whether
    // it is a refusal at all: "error (2)" without them is none.
    std::optional<int> reason;  // none: not a refusal
  };
  const Case cases[] = {
      {"Channel opening failure: channel 3 error (1) prohibited", 1},
      {"Channel opening failure: channel 12 error (4) resource", 4},
      {"Channel opening failure: channel 3 error () nothing", -1},
      {"Channel opening failure", -1},
      {"Socket error: disconnected", std::nullopt},
      {"error (2) without the opening words", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = channel_refusal_of(c.library);
    // Stops unless both sides agree on having a value, so the expected reason can be read below
    // whenever there is a refusal.
    ASSERT_EQ(r.has_value(), c.reason.has_value()) << c.library;
    if (r) {
      EXPECT_EQ(r->reason, *c.reason) << c.library;
    }
    // The text from the structured refusal is the text from the library's words.
    EXPECT_EQ(channel_open_error_text(c.library, r, false).shown(words_for_test()),
              channel_open_error_text(c.library, false).shown(words_for_test()))
        << c.library;
  }
}

TEST(SshRead, VerdictsOnTheScriptOutput) {
  const std::string hello = encoding::base64_encode("hello\n");
  struct Case {
    std::string output;
    // No value means that no exit code arrived. Even output that decodes well is then refused,
    // because it may have been cut.
    std::optional<int> status;
    std::optional<std::string> bytes;
    std::string error;
  };
  // Exit code 2 means a missing file with or without the marker line, and 3 a file too large,
  // whose size is the output. Another failure quotes the first three lines without their carriage
  // returns. On success, white space after the base64 is ignored and empty output is an empty
  // file.
  const Case cases[] = {
      {"__NOTFOUND__\n", 2, std::nullopt, "远程文件不存在: ~/f"},
      {"", 2, std::nullopt, "远程文件不存在: ~/f"},
      // Refused by its size, in the file limit's terms (not the encoded output's ceiling).
      {"9437184\n", 3, std::nullopt, "远程文件过大 (9437184 bytes > 8 MB)"},
      {"l1\r\nl2\nl3\nl4\n", 1, std::nullopt, "远程读取失败 (exit=1)：l1\nl2\nl3"},
      {hello, std::nullopt, std::nullopt, "远程读取 ~/f 未收到退出码：SSH 连接在传输过程中断开，内容不完整"},
      {"aGVsbG8K\n  ", 0, "hello\n", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = decode_read_output("~/f", c.output, c.status);
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << c.output << ": " << r.error().text().shown(words_for_test());
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.output;
      EXPECT_EQ(r.error().text().shown(words_for_test()), c.error);
    }
  }
  // A failure quotes standard error when the host wrote there.
  auto failed = decode_read_output("f", "", 1, "base64: f: Permission denied\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().shown(words_for_test()), "远程读取失败 (exit=1)：base64: f: Permission denied");
  // An exit code of 0 is not enough: these characters are outside the base64 alphabet, so decoding
  // still fails.
  auto bad = decode_read_output("f", "@@@@", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().shown(words_for_test()).rfind("base64 解码失败: ", 0), 0u);
}

// The limit counts decoded bytes. 8388608 bytes travel as 11184812 characters of base64 and pass;
// one byte more in the file is refused.
TEST(SshRead, SizeLimitAfterDecoding) {
  const std::string at_limit(kMaxFileBytes, 'a');
  EXPECT_TRUE(decode_read_output("f", encoding::base64_encode(at_limit), 0).ok());
  auto over = decode_read_output("f", encoding::base64_encode(at_limit + "b"), 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text().shown(words_for_test()), "远程文件过大 (8388609 bytes > 8 MB)");
}

TEST(SshLimits, CheckedBeforeAnyChannel) {
  auto pool = SshConnectionPool::create(false);
  auto long_line = ssh_exec_collect(*pool, "h", std::string(kMaxCommandBytes + 1, 'x'));
  ASSERT_FALSE(long_line.ok());
  // The limit is 97280 bytes, 95 * 1024, so the message gives the first length above it.
  EXPECT_EQ(long_line.error().text().shown(words_for_test()).rfind("命令行过长 (97281 bytes > 95 KB)：", 0), 0u)
      << long_line.error().text().shown(words_for_test());
  // At the limit the line is accepted and meets the missing connection.
  auto at_limit = ssh_exec_collect(*pool, "h", std::string(kMaxCommandBytes, 'x'));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().text().shown(words_for_test()), "Remote host h 未连接");

  auto big = ssh_write_remote_file(*pool, "h", "~/f", std::string(kMaxFileBytes + 1, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text().shown(words_for_test()), "内容过大 (8388609 bytes > 8 MB)");
  // Without a connection the question whether a file exists ends in an error too, not in the
  // answer that it does not.
  for (auto r : {ssh_read_remote_file(*pool, "h", "~/f").ok(), ssh_remote_file_exists(*pool, "h", "~/f").ok()})
    EXPECT_FALSE(r);
}

// Three lines are kept unless told otherwise, joined without a newline at the end, so "d" is
// dropped.
TEST(SshLimits, FirstLinesDropsCarriageReturns) {
  EXPECT_EQ(first_lines("a\r\nb\r\nc\r\nd"), "a\nb\nc");
  EXPECT_EQ(first_lines("only"), "only");
  EXPECT_EQ(first_lines(""), "");
}

// A handshake failure reads in our sentence whichever locale libssh used for
// the system's part of it; a text of no known kind has none (the caller keeps
// the library's).
TEST(SshHandshakeWords, KnownKindsInEitherLocaleAndOthersAsTheyCame) {
  // The known words are found inside longer texts, behind "Connect failed: " or before a host
  // name, and the Chinese wording of a refused connection gives the same sentence as the English
  // one.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Failed to resolve hostname box.invalid (Name or service not known)", "无法解析主机名"},
      {"Connection refused", "连接被拒绝：对方没有在这个端口上接受连接"},
      {"Connect failed: 拒绝连接", "连接被拒绝：对方没有在这个端口上接受连接"},
      {"Timeout connecting to 10.0.0.9", "连接超时：对方没有应答"},
      {"No route to host", "没有到这台主机的路由"},
      {"Connect failed: Connection reset by peer", "连接被对方重置"},
      {"Protocol mismatch: HTTP/1.0 400 Bad", "对方说的不是 SSH 协议：这个端口上可能是别的服务"},
      {"Socket error: disconnected", "对方在握手完成前断开了连接：这个端口上可能不是 SSH 服务，或它拒绝了本机"},
      {"kex error : no match for method kex algos: server [a], client [b]", "对方与本程序没有共同支持的加密算法"},
      {"Some other words of the library", std::nullopt},
      {"", std::nullopt},
  };
  // An optional without a value equals only another without one, so an unknown text must give no
  // words at all; an empty sentence would fail.
  for (const auto& [library, ours] : cases) EXPECT_EQ(words_of(handshake_failure_words(library)), ours) << library;
}

}  // namespace
}  // namespace brinvel::ssh
