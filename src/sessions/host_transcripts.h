#pragma once
// A host's Claude Code transcripts kept in the program's cache folder between
// reads, so that a host's project of hundreds of sessions reads and lists
// as this machine's own files do. One listing command tells each transcript's
// size and modification time; a copy whose size and time are the host's is
// used as it is, and what changed comes over in one archive (`tar`) through
// the host's shell. Discovery brings every folder whole; a project's listing
// its own folder whole and, of the other folders, only the transcripts whose
// lines tie them to its sessions (the host's grep picks them); a read brings
// the heads of the session's folder (the first and last lines of a long
// transcript, the whole of a short one) and of the transcripts tied to the
// session, finds the /clear chain by them as this machine's reader does, and
// then brings the chain's transcripts whole. The copies live in `<cache>/host-transcripts/<host>/…`,
// a private folder (0700, files 0600), with the host's times.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/shell.h"

namespace brinvel::sessions {

// One transcript as the host lists it: its folder under the projects folder,
// its file name, its size and its modification time (nanoseconds; whole
// seconds from a host whose `find` cannot print them finer).
struct HostTranscript {
  std::string folder, name;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};
struct HostTranscriptListing {
  std::string root;                  // the host's own path of its projects folder; empty: it has none
  std::vector<std::string> folders;  // the folders the listing looked into
  std::vector<HostTranscript> files;
};
// The listing script's NUL-separated records: the root, then "d <folder>" for
// each folder looked into and "f <size> <time> ./<folder>/<name>" for each
// transcript. A record that does not read is skipped (exposed for tests).
HostTranscriptListing parse_host_transcript_listing(std::string_view out);

// The regular files of a tar stream (ustar, GNU long names, pax paths) by
// their names, "./" left off; a stream cut short fails (exposed for tests).
Result<std::vector<std::pair<std::string, std::string_view>>> tar_regular_files(std::string_view archive);

class HostTranscripts {
 public:
  HostTranscripts(std::shared_ptr<remote::RemoteShell> shell, std::string host_id);

  // Every transcript of the host, listed (nothing comes over).
  Result<HostTranscriptListing> list_all();
  // Every folder's transcripts whole: `use` gets the copy of the projects
  // folder (exactly the host's transcripts) and the host's path of it.
  Status<> with_all(const std::function<Status<>(const std::filesystem::path&, const std::string&)>& use);
  // The named folders' transcripts whole, in a folder of their own.
  Status<> with_folders(const std::set<std::string>& folders,
                        const std::function<Status<>(const std::filesystem::path&, const std::string&)>& use);
  // The folders a project's listing may read (its own, else one that names
  // it) with the one it reads whole, and the transcripts of other folders
  // tied to its sessions; `use` gets them laid out as the projects folder.
  Status<> with_project(const std::string& project_path,
                        const std::function<Status<>(const std::filesystem::path&)>& use);
  // What the readers of one session need, laid out as the projects folder:
  // the folder holding it (the project's own, else the first that does) and
  // the transcripts of other folders tied to the session, each by its head,
  // and its /clear chain whole (in whichever folders it goes on).
  Status<> with_session(const std::string& project_path, const std::string& session_id,
                        const std::function<Status<>(const std::filesystem::path&)>& use);

 private:
  struct Mirror;
  Result<HostTranscriptListing> list(const std::string& selection);
  Result<Mirror> open_mirror(const std::string& host_root);
  Status<> fetch_whole(const Mirror& m, const std::vector<const HostTranscript*>& files);
  Result<std::vector<const HostTranscript*>> fetch_heads(const Mirror& m,
                                                         const std::vector<const HostTranscript*>& files);
  // The transcripts Claude Code's links may tie to the sessions `ids`
  // names, in whichever folder: those whose text names one of them (a /clear
  // chain's next transcript names its process's first session; a fork, a
  // resumed copy names the one it came from) or named by one, and those tied
  // to these in turn. `bring` brings the ones found and gives their copies,
  // read for the sessions they name.
  Result<std::vector<const HostTranscript*>> tied_to(
      const HostTranscriptListing& l, std::set<std::string> ids,
      const std::function<Result<std::vector<std::filesystem::path>>(const std::vector<const HostTranscript*>&)>& bring);

  std::shared_ptr<remote::RemoteShell> shell_;
  std::string host_id_;
};

}  // namespace brinvel::sessions
