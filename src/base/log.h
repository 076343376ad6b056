#pragma once
// The application log facility: records with a level and a target naming the
// module ("brinvel_lib", "brinvel_lib::database"). Records go to standard
// error and to any sink a test or the shell adds. Never pass secrets here.
#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brinvel::log {

enum class Level { Error, Warn, Info, Debug, Trace };

void write(Level level, std::string_view target, std::string_view message);
// A failure's words, as they are: the log is one of the sinks that may read them.
void write_failure(Level level, std::string_view target, const FailureText& words);
inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }
// A failure's words logged as they are (a template, so that a text of our
// own, which would also make failure words, takes the overloads above).
template <std::same_as<FailureText> Words>
inline void error(std::string_view target, const Words& m) {
  write_failure(Level::Error, target, m);
}
template <std::same_as<FailureText> Words>
inline void warn(std::string_view target, const Words& m) {
  write_failure(Level::Warn, target, m);
}
template <std::same_as<FailureText> Words>
inline void info(std::string_view target, const Words& m) {
  write_failure(Level::Info, target, m);
}
template <std::same_as<FailureText> Words>
inline void debug(std::string_view target, const Words& m) {
  write_failure(Level::Debug, target, m);
}

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
// Adds a sink; returns an id for remove_sink.
int add_sink(Sink sink);
void remove_sink(int id);
// Records at or below this level reach standard error (default Info; BRINVEL_LOG=debug raises it).
void set_stderr_level(Level level);

}  // namespace brinvel::log
