/*
 * Answers questions about Claude sessions from this machine or from a host, behind one interface
 * picked by the workspace. The local source forwards to the session functions; the remote one
 * holds a shared library that may be null, and its methods differ in whether that means an error,
 * an empty answer or no matter at all. Permanent deletion works beside the interface: it removes a
 * host's transcript before the database row, so a failure on the host leaves the row in place.
 */
#include "sessions/source.h"

#include <unistd.h>

#include "agents/agent.h"
#include "base/log.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/utils.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace {

constexpr const char* kTarget = "brinvel_lib::sessions::source";
using OptText = std::optional<std::string>;

// Keeps no state of its own; the database and the provider registry come in with the calls that
// need them.
class LocalSource final : public SessionSource {
 public:
  Result<OptText> claude_session_title(const std::string& project, const std::string& sid) override {
    return get_claude_session_title_local(project, sid);
  }
  Result<bool> claude_session_exists(const std::string& project, const std::string& sid) override {
    return check_claude_session_exists_local(project, sid);
  }
  Result<std::vector<SessionMessage>> read_session_messages(const db::Database& db, const std::string& project,
                                                            const std::string& sid) override {
    return read_session_messages_local(db, project, sid);
  }
  Result<std::vector<ChatHistoryMessage>> read_chat_history_blocks(const db::Database& db, const std::string& project,
                                                                   const std::string& sid) override {
    return read_chat_history_blocks_local(db, project, sid);
  }
  Result<std::uint32_t> clean_claude_session_thinking(const std::string& project, const std::string& sid) override {
    // The namespace qualifier is needed: inside the class the bare name finds this method first,
    // and the call would recurse without end. The three forwards below are qualified for the same
    // reason.
    return sessions::clean_claude_session_thinking(project, sid);
  }
  Result<OptText> realign_claude_session_leaf(const std::string& project, const std::string& sid) override {
    return sessions::realign_claude_session_leaf(project, sid);
  }
  Result<OptText> detect_active_claude_session(const std::string& project, const std::string& expected,
                                               std::int64_t since_ms, const std::vector<std::string>& exclude) override {
    return sessions::detect_active_claude_session(project, expected, since_ms, exclude);
  }
  Result<OptText> resolve_claude_session_chain_leaf(const std::string& project, const std::string& sid) override {
    return sessions::resolve_claude_session_chain_leaf(project, sid);
  }
  Result<DiscoverResult> discover_external_sessions(const db::Database& db, const providers::ProviderRegistry& registry,
                                                    const OptText& provider) override {
    return local_discovery_body(db, registry, provider);
  }
};

// A host's sessions; `library_` is null while the host is not connected.
// The host's transcripts are maintained by the agent on the host, so the
// maintenance questions have nothing to do here.
class RemoteSource final : public SessionSource {
 public:
  RemoteSource(std::string host, std::shared_ptr<RemoteSessionLibrary> library)
      : host_(std::move(host)), library_(std::move(library)) {}

  Result<OptText> claude_session_title(const std::string&, const std::string& sid) override {
    // A missing title is an ordinary answer, so no connection gives an empty result instead of an
    // error. This comes before the id check, so a malformed id is reported only while connected.
    if (host_.empty() || !library_) return OptText{};
    TRY(check_session_id(sid));
    return library_->claude_session_title(sid);
  }
  Result<bool> claude_session_exists(const std::string& project, const std::string& sid) override {
    // Unlike the title, this fails without a connection: answering false would claim that the
    // session does not exist when nobody has looked.
    if (!library_) return err(std::string(kRemoteNotConnected));
    TRY(check_session_id(sid));
    return library_->claude_session_exists(project, sid);
  }
  // The host's transcripts are read by the readers of this machine's, over a
  // private copy of the session's project folder, across /clear alike.
  Result<std::vector<SessionMessage>> read_session_messages(const db::Database& db, const std::string& project,
                                                            const std::string& sid) override {
    // The callback can return only a status, so the messages leave it through this captured
    // variable. If the connection, the id check, the copy or the reading fails, TRY returns that
    // error and the variable is never handed out.
    std::vector<SessionMessage> out;
    TRY(with_copy(project, sid, [&](const stdfs::path& projects) -> Status<> {
      TRY_ASSIGN(out, read_session_messages_in(db, projects, project, sid));
      return ok_unit();
    }));
    return out;
  }
  Result<std::vector<ChatHistoryMessage>> read_chat_history_blocks(const db::Database& db, const std::string& project,
                                                                   const std::string& sid) override {
    std::vector<ChatHistoryMessage> out;
    TRY(with_copy(project, sid, [&](const stdfs::path& projects) -> Status<> {
      TRY_ASSIGN(out, read_chat_history_blocks_in(db, projects, project, sid));
      return ok_unit();
    }));
    return out;
  }
  Result<std::uint32_t> clean_claude_session_thinking(const std::string&, const std::string&) override {
    log::debug(kTarget, "[remote] clean_claude_session_thinking 远程场景跳过（jsonl 在远端）");
    // Zero reports success with nothing cleaned, and it needs no connection.
    return std::uint32_t{0};
  }
  Result<OptText> realign_claude_session_leaf(const std::string&, const std::string&) override {
    log::debug(kTarget, "[remote] realign_claude_session_leaf 远程场景跳过（jsonl 在远端）");
    return OptText{};
  }
  Result<OptText> detect_active_claude_session(const std::string&, const std::string&, std::int64_t,
                                               const std::vector<std::string>&) override {
    return OptText{};
  }
  Result<OptText> resolve_claude_session_chain_leaf(const std::string&, const std::string&) override {
    return OptText{};
  }
  Result<DiscoverResult> discover_external_sessions(const db::Database& db, const providers::ProviderRegistry& registry,
                                                    const OptText& provider) override {
    // A workspace that names no host yet is scanned on this machine.
    if (host_.empty()) return local_discovery_body(db, registry, provider);
    // The host name is not empty here, but the library may still be null, so remote_discovery has
    // to accept a null pointer. The pointer is borrowed; library_ keeps its target alive during
    // the call.
    return remote_discovery(db, library_.get(), host_, provider);
  }

 private:
  // Common gate of both readers: the connection is checked first, then the session id, and only
  // then is a copy requested. The callback captures its caller's locals by reference, so it must
  // not be kept or run after this returns.
  Status<> with_copy(const std::string& project, const std::string& sid,
                     const std::function<Status<>(const stdfs::path&)>& use) {
    if (!library_) return err(std::string(kRemoteNotConnected));
    TRY(check_session_id(sid));
    return library_->with_claude_project_copy(project, sid, use);
  }

  // May be empty when the workspace is not local but names no host yet; title and discovery test
  // for that.
  std::string host_;
  std::shared_ptr<RemoteSessionLibrary> library_;
};

// True only when all three conditions hold. The last one lets delete_remote_history dereference
// claude_session_id without a test; a remote session without that id is deleted as a row alone,
// without asking the host.
bool remote_claude_session(const Session& s) {
  return platform::WorkspaceRef::parse(s.workspace_id).is_remote() && s.provider_id == agents::kClaude.id &&
         s.claude_session_id;
}

// Deletes the host's transcript of a remote Claude session.
Status<> delete_remote_history(shell::AppHandle& app, const Session& s) {
  // Call this only after remote_claude_session returned true for the same row.
  auto library = remote_session_library(app, platform::WorkspaceRef::parse(s.workspace_id));
  if (!library) return err(std::string(kRemoteDeleteNeedsHost));
  return library->delete_claude_session_file(*s.claude_session_id);
}

}  // namespace

std::unique_ptr<SessionSource> session_source(const platform::WorkspaceRef& workspace,
                                              std::shared_ptr<RemoteSessionLibrary> library) {
  // A library passed for a local workspace is ignored. Everything else gets the remote source,
  // even with an empty host or a null library, and its methods handle those cases.
  if (workspace.is_local()) return std::make_unique<LocalSource>();
  return std::make_unique<RemoteSource>(workspace.host(), std::move(library));
}

std::unique_ptr<SessionSource> session_source(shell::AppHandle& app, const platform::WorkspaceRef& workspace) {
  return session_source(workspace, remote_session_library(app, workspace));
}

// Splits at newlines, keeps blank lines in the middle and adds none for a final newline:
// "a\r\n\nb\n" gives "a", "" and "b", and an empty body gives no lines.
std::vector<std::string> transcript_lines(const std::string& body) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // The position may equal the size after a final newline; substr accepts that and yields an empty
  // piece, which is dropped before the loop breaks.
  while (pos <= body.size()) {
    auto nl = body.find('\n', pos);
    auto line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Strips one carriage return before the emptiness test, so a last piece holding only "\r" is
    // dropped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() || nl != std::string::npos) lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

Result<std::uint64_t> sync_remote_sessions(shell::AppHandle& app, const std::string& host_id) {
  auto library = remote_session_library(app, platform::WorkspaceRef::remote(host_id));
  // A host that is not connected has nothing new to offer yet.
  if (!library) return std::uint64_t{0};
  return library->sync_remote_sessions();
}

Result<bool> permanently_delete_session(shell::AppHandle& app, const db::Database& db, const std::string& id) {
  // This answer has always been plain text, with a storage failure carried
  // as its coded record inside the text; the interface reads it that way.
  auto as_record = [](const AppError& e) { return AppError(e.to_command_error().to_wire()); };
  // The row is read first because it holds the workspace and session id that locate the host's
  // transcript; once it is gone, a failed host deletion could not be tried again.
  auto row = db_get_session(db, id);
  if (!row.ok()) return as_record(row.error());
  if (*row && remote_claude_session(**row)) {
    // Ends the call before the row is touched. The host's error goes out unchanged; only storage
    // errors pass through as_record.
    TRY(delete_remote_history(app, **row));
  }
  auto removed = delete_session_row(db, id);
  if (!removed.ok()) return as_record(removed.error());
  return *removed;
}

Result<std::uint64_t> empty_trash(shell::AppHandle& app, const db::Database& db) {
  TRY_ASSIGN(auto trash, list_trashed_sessions(db));
  std::uint64_t deleted = 0;
  for (const auto& row : trash) {
    // A remote session whose history cannot be removed stays in the trash.
    if (remote_claude_session(row) && !delete_remote_history(app, row).ok()) continue;
    // A storage error ends the whole run, unlike a host failure, which skips one row. Rows removed
    // earlier stay removed, though their count is not returned.
    TRY_ASSIGN(bool removed, delete_session_row(db, row.id));
    // Counts rows really removed: with three in the trash and one skipped for its host, the answer
    // is 2.
    if (removed) ++deleted;
  }
  return deleted;
}

}  // namespace brinvel::sessions
