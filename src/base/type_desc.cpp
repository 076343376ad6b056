/*
 * Turns a std::type_info into a name a person can read, falling back to the raw type_info name
 * when demangling fails.
 */
#include "base/type_desc.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace brinvel {

std::string demangled_type_name(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

std::string readable_type_name(const std::type_info& t) {
  std::string name = demangled_type_name(t);
  auto drop = [&name](std::string_view part) {
    for (auto at = name.find(part); at != std::string::npos; at = name.find(part, at)) name.erase(at, part.size());
  };
  drop("(anonymous namespace)::");
  // Only a leading prefix goes; template arguments keep theirs.
  if (name.rfind("brinvel::", 0) == 0) name.erase(0, 9);
  return name;
}

}  // namespace brinvel
