#pragma once
// The hosts the user saved, as every channel's decoder asks of a host id: an
// id that names no saved host is refused where the call is decoded, before a
// row starts anything for it (a listener, a transfer's worker, a connection
// attempt). The SSH subsystem keeps the hosts and provides this (managed
// state); a row declares its argument `Arg<remote::HostId>` and its body
// takes the id as `const std::string&`.
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/type_desc.h"
#include "shell/state.h"

namespace brinvel::remote {

class SavedHosts {
 public:
  virtual ~SavedHosts() = default;
  // Whether a host of this id is saved; fails only when the store cannot be read.
  virtual Result<bool> saved(const std::string& host_id) const = 0;
};

// The id of a saved host, as a caller names it.
struct HostId {
  std::string value;
  operator const std::string&() const { return value; }

  // The decoder's look-up: refused (kind NotFound) when no saved host has it.
  static Status<> resolve(const HostId& id, const shell::StateRegistry& state);
};

}  // namespace brinvel::remote

namespace brinvel {
template <>
struct TypeDesc<remote::HostId> {
  static Json json() { return kind_desc("host_id"); }
};
namespace json_detail {
template <>
struct Decoder<remote::HostId> {
  static Result<remote::HostId> run(const Json& v) {
    TRY_ASSIGN(auto text, Decoder<std::string>::run(v));
    return remote::HostId{std::move(text)};
  }
};
}  // namespace json_detail
}  // namespace brinvel
