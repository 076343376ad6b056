/*
 * Gives desktop tests a database opened under an installed master key, child processes that
 * announce readiness with one line of output, and a blocking HTTP GET for querying them.
 */
#include "support.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include "database/secrets.h"

namespace brinvel::desktoptest {

void ensure_master_key() {
  if (db::master_key_installed()) return;
  std::array<unsigned char, db::kMasterKeyLen> bytes{};
  // Byte i is i * 7 + 3 cut to eight bits (3, 10, 17, ...), so the key is the same in each run.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  db::set_master_key(db::MasterKey(bytes));
}

TestDb::TestDb() {
  ensure_master_key();
  auto opened = db::Database::open((dir.path() / "sessions.db").string());
  // Throws because gtest's fatal assertions cannot be used in a constructor.
  if (!opened.ok()) throw std::runtime_error(opened.error().text().shown(words_for_test()));
  db = std::move(*opened);
}

std::unique_ptr<Peer> Peer::start(const std::vector<std::string>& argv) {
  process::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto child = process::spawn_piped(cmd);
  if (!child.ok()) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << child.error().text().shown(words_for_test());
    return nullptr;
  }
  auto peer = std::unique_ptr<Peer>(new Peer());
  peer->child_ = std::move(child).value();
  // stdin stays open: the stand-ins end when it closes.
  peer->stdin_fd_ = peer->child_->take_stdin();
  int out = peer->child_->take_stdout();
  std::string line;
  char c;
  while (true) {
    pollfd p{out, POLLIN, 0};
    // The 20 seconds apply to each byte, not to the line; a timeout, error or end of output leaves
    // the loop with what was read so far.
    if (::poll(&p, 1, 20000) <= 0) break;
    if (::read(out, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(out);
  if (line.empty()) {
    ADD_FAILURE() << argv.front() << " printed nothing when starting";
    // Dropping the peer here runs its destructor, which closes stdin and kills the child.
    return nullptr;
  }
  peer->line_ = line;
  return peer;
}

Peer::~Peer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (child_) (void)child_->kill();
}

std::string http_get(const std::string& url) {
  std::string body;
  CURL* h = curl_easy_init();
  if (!h) return body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // The result is ignored, so a failed transfer returns whatever arrived, possibly an empty
  // string.
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return body;
}

std::string system_python() { return "/usr/bin/python3"; }

}  // namespace brinvel::desktoptest
