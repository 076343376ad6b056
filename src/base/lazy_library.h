#pragma once
// A library loaded when a feature first needs it instead of at every start.
// Each library linked to a program is loaded and its symbols bound before
// main() runs, and every one of them makes the symbol lookups of all the
// others longer; one that only a rare feature uses (a transfer, the tray, a
// key derivation, a signature check) would make every start pay for it.
#include <optional>
#include <string>

#include "base/error.h"

namespace brinvel {

class LazyLibrary {
 public:
  // Opens `soname` (kept loaded for the life of the process: objects it
  // makes outlive any caller); `what` names it in errors.
  LazyLibrary(const char* soname, const char* what);

  // Stores the function `name` into `out`; false when the library or the
  // function is missing, the first reason kept for why().
  template <class F>
  bool take(const char* name, F& out) {
    out = reinterpret_cast<F>(find(name));
    return out != nullptr;
  }

  // "<what> could not be loaded: <reason>", none while nothing failed.
  const std::optional<FailureText>& why() const { return why_; }

 private:
  void* find(const char* name);

  void* handle_ = nullptr;
  std::string what_;
  std::optional<FailureText> why_;
};

}  // namespace brinvel
