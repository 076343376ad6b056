#pragma once
// Whole-file reads of what a caller or another program put in place. Every
// whole-file read (fs::read_file included) opens the file without blocking and
// reads it only when it is a regular file: a FIFO, a device or a folder is
// refused at once, saying what it is (a read of a FIFO nobody writes would
// never end).
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace brinvel::fs {

// The largest file of settings or configuration (an agent's, a pet pack's
// manifest) the program reads whole: far beyond any real one, small enough
// that a planted huge file is refused at once instead of filling the memory.
inline constexpr std::uint64_t kSettingsFileLimit = 32ull << 20;

// The whole file, refused with its size before anything is read when it is
// larger than `max_bytes`; a failure's text is the system's reason or the refusal.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes);
// The reader of every settings and configuration file: bounded by kSettingsFileLimit.
Result<std::string> read_settings_file(const std::filesystem::path& path);

// What a file's mode says it is, in a person's words ("命名管道 (FIFO)").
const char* file_kind_word(unsigned mode);

}  // namespace brinvel::fs
