#pragma once
// Whole-file replacement that never leaves a truncated file behind: the new
// text goes to a private sibling "{name}.{pid}.{random}.brinvel-tmp" created
// exclusively for this one write, is flushed to disk, and is renamed over the
// target; the directory is flushed after the rename. The previous content is
// kept as "{name}.bak", written the same way. The file's permission mode is
// kept. Leftover temporaries of a writer that was killed are removed by later
// writes of the same file once their process is gone (or they are old).
// A path that is a symbolic link (a dotfile manager's) is written through to
// the link's final target, beside that target, and the link stays a link.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::fs {

namespace stdfs = std::filesystem;

struct AtomicWriteOptions {
  bool backup = true;
  // Mode of a newly created file; an existing file keeps its own mode, less
  // the group and other bits when this mode has none (a private file stays private).
  unsigned new_file_mode = 0644;
  // The file carries a credential: it and its backup end up 0600 whatever
  // mode an existing file had.
  bool private_file = false;
  // Flush the file before the rename and the directory after it, so a power
  // loss never leaves the name pointing at an empty file. Only throwaway
  // files may turn it off.
  bool durable = true;
  // Asked after the temporary file is complete and before it replaces the
  // target; false abandons the write (the temporary file is removed) with
  // "目标文件在写入期间被改动". Rewriters of files that another program
  // appends to use it to notice lines that arrived meanwhile.
  std::function<bool()> before_rename;
};

inline constexpr const char* kChangedDuringWrite = "目标文件在写入期间被改动";

// A failing step is the error's kind (CreateDirFailed, WriteFailed, ReplaceFailed) with the
// system's reason as its message; its text is "创建目录失败: {}", "写入临时文件失败: {}",
// "原子替换失败: {}". A refused before_rename is a Conflict whose text is kChangedDuringWrite.
// A FIFO, a device or a folder in the file's place (or where its link points)
// is refused as the replacing step's failure before anything is read or
// written, and stays: a rename would drop it, reading its backup might never end.
Status<> write_file_atomic(const stdfs::path& path, std::string_view bytes,
                          const AtomicWriteOptions& options = {});
// The same with the file's bytes given in pieces, written one after the
// other: a large file made of parts is not joined in memory first.
Status<> write_file_atomic(const stdfs::path& path, const std::vector<std::string_view>& pieces,
                          const AtomicWriteOptions& options = {});

// Pretty JSON indented by two blanks, no final line break, through write_file_atomic;
// a value that cannot be serialised fails with "序列化失败: {}".
Status<> write_json_file_atomic(const stdfs::path& path, const Json& value);

// A whole copy of the regular file `from` (a link followed), written to `to`
// as write_file_atomic writes: a new copy gets the source's permission bits,
// an existing one keeps its own (less group and other when the source has
// none), and private_file makes it 0600. A source that cannot be read (or is
// not a regular file) fails with the system's reason, and `to` stays as it was.
Status<> copy_file_atomic(const stdfs::path& from, const stdfs::path& to, AtomicWriteOptions options = {});

// The text write_json_file_atomic writes; a value that cannot be serialised
// fails with "序列化失败: {}".
Result<std::string> json_file_text(const Json& value);

// Two-blank pretty form used for files the program writes.
std::string pretty_json(const Json& value);

// The file a write of `path` replaces: the final target when `path` is a
// symbolic link (relative links resolved against the link's folder, a
// dangling link's target included), else `path` itself.
stdfs::path link_target(const stdfs::path& path);

// Removes the leftover temporaries in `dir` of every file whose name starts
// with `name_prefix` (stamped copies, each written once under a new name),
// by the rule writes apply to their own file's leftovers.
void clean_temporaries(const stdfs::path& dir, std::string_view name_prefix);

// The private name a file is made under before it takes `target`'s place:
// "{name}.{pid}.{random}.brinvel-tmp" beside the target, never another
// caller's. A file made under it is removed by clean_leftovers once its
// writer is gone, and so are the companions SQLite keeps beside a database
// built under it ("-wal", "-shm", "-journal" after the name).
stdfs::path temporary_name(const stdfs::path& target);

// The names older builds of this program gave a file's temporary before
// temporary_name was theirs, which a writer killed part way may have left;
// a file that had one of them says which, so its sweep knows that name too.
enum class OlderTemporaries {
  None,
  // The master key's: "{name}.tmp-{pid}-{16 hex digits}", holding key bytes.
  KeyFile,
  // A database built whole: "{name}.new-{pid}.{n}", and SQLite's companions
  // after it ("-wal", "-shm", "-journal").
  DatabaseBuild,
};

// Removes what writers of `target` that were killed left beside it: their
// temporaries with their companions, and a temporary that is a second name of
// the target itself (a creator stopped between linking it into place and
// removing its own name; the target keeps its name). A live writer's
// temporary, this process's included, is left to it. A temporary under the
// older name `older` goes when it is that name exactly and its pid names no
// process: a file named alike otherwise is someone else's and stays.
void clean_leftovers(const stdfs::path& target, OlderTemporaries older = OlderTemporaries::None);

// Gives a complete temporary file (flushed by its writer) the name `target`
// when no file has that name; the temporary's name goes either way. True when
// it now is the target, with the folder flushed after the link; false when
// another file had the name first, which stays as it is (a name appears only
// with a whole file behind it, and a file another process made is never
// replaced). Any other failure is the system's reason.
Result<bool> link_into_place(const stdfs::path& temporary, const stdfs::path& target);

// A project folder a caller names must be absolute: a relative one would be
// taken against the program's own working folder. Refused (invalid input)
// with "项目路径必须是绝对路径: {path}".
Status<> check_project_path(std::string_view path);

// The whole file; a failure's text is the system's reason.
Result<std::string> read_file(const stdfs::path& path);

// An edit of a file's content: it gets the current bytes (nullopt while the
// file does not exist) and answers the new bytes, nullopt to leave the file as
// it is, or a failure that ends the update with that failure.
using FileEdit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

struct UpdateOptions {
  // backup, new_file_mode and durable of the write; its before_rename is the
  // update's own change check.
  AtomicWriteOptions write;
  // Rounds of read, edit and write before the update gives up because the
  // file keeps changing underneath.
  int attempts = 8;
};

// Read-modify-write of a file that another process may write at the same
// time (an agent's configuration or state file). The program's own writers of
// the path are serialised through a lock file in a private per-user
// directory; a writer outside the program is noticed because the file no
// longer holds what was read just before the rename, and the edit is then
// done again on the new content. Answers true when the file was written, false
// when the edit left it alone; after `attempts` rounds that all lost against
// another writer it fails with a Conflict whose text is kChangedDuringWrite.
// A file it cannot read as one (a FIFO, a device, a folder) fails at once, unread.
Result<bool> update_file(const stdfs::path& path, const FileEdit& edit, const UpdateOptions& options = {});

// Whether another process holds an advisory lock (flock) on an existing file,
// as the kernel's lock table (/proc/locks) lists it: false when the file is
// missing, free or locked only by this process, nullopt when the file or the
// table cannot be read. Never takes the lock, creates or changes the file.
std::optional<bool> lock_held_elsewhere(const stdfs::path& file);
// The same, counting this process's own locks too.
std::optional<bool> lock_held(const stdfs::path& file);

// A directory only this user can enter, "brinvel-{name}-{uid}" under
// XDG_RUNTIME_DIR (else the temporary directory), made 0700 when missing;
// none when it cannot be made or is not this user's private directory (a
// link or a folder planted in a shared /tmp is never used).
std::optional<stdfs::path> private_user_dir(std::string_view name);

// Flushes a file, or a folder's entries, to disk; the failure is the
// system's reason.
Status<> flush_to_disk(const stdfs::path& path);

// A new file (never an existing one, never through a link) with mode 0600
// holding `bytes`; a failed write leaves nothing. The failure is the
// system's reason.
Status<> create_private_file(const stdfs::path& path, std::string_view bytes);

// A report file a person opens to read why something did not work (a
// diagnostic probe's outcome): the place a failure's words leave as a file's
// bytes (the FailureSink below).
struct ReportFile;

}  // namespace brinvel::fs

namespace brinvel {
template <>
struct FailureSink<fs::ReportFile> {
  // Writes the words as the whole file, through write_file_atomic.
  static Status<> write(const std::filesystem::path& path, const FailureText& words);
};
}  // namespace brinvel
