#pragma once
// The one relay of the translation proxies: it sends a request upstream and
// brings the answer back to the agent through the proxy's translator. The
// relay owns what every proxy does alike: the head's choice between an error,
// a live translation and a whole answer, the agent's live side (LiveAnswer),
// the cap on a whole body, the quoted error body, and the failure replies;
// the translator owns only what its two APIs mean.
#include <functional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/http_server.h"
#include "proxies/local_server.h"

namespace brinvel::proxies {

// A proxy's error reply (its own JSON shape and log line).
using FailReply = std::function<void(int status, const FailureText& text)>;

// What the upstream's answer becomes for the agent.
class Translator {
 public:
  virtual ~Translator() = default;
  // The head of a successful (2xx) upstream answer: whether the agent's answer
  // goes out live, translated piece by piece, or whole once it is read.
  virtual bool live(const http::StreamHead& head) = 0;
  // A live answer's head leaves at once, not with its first events.
  virtual bool opens_at_once() const { return false; }
  // Headers joining the event stream's own on a live answer.
  virtual http_server::Headers live_headers() const { return {}; }
  // The events that open a live answer.
  virtual std::string start() { return {}; }
  // A piece of a live upstream body; its translated events are appended to `out`.
  virtual void feed(std::string_view piece, std::string& out) = 0;
  // The agent's answer is whole before the upstream body ended ("[DONE]").
  virtual bool done() const { return false; }
  // The closing events of a live answer; empty when already finished.
  virtual std::string finish() = 0;
  // A piece of a whole upstream answer; false (the request fails) once it
  // would pass the whole-body cap.
  virtual bool keep(std::string_view piece) { return keep_whole_body(whole_, piece); }
  // Answers the whole upstream answer (or fails through `fail`).
  virtual void answer(http_server::Responder& w, const FailReply& fail) = 0;

 protected:
  std::string whole_;
};

// The proxy's own words around the relay.
struct RelayTexts {
  // The 504 text when the upstream did not answer in time.
  std::string timed_out;
  // What opens the text of an upstream's error status ("上游返回").
  std::string upstream_said;
  // Told of an upstream's error status before the reply (a log line).
  std::function<void(long status)> on_error_status;
};

void relay(const http::StreamRequest& up, http_server::Responder& w, Translator& translator, const RelayTexts& texts,
           const FailReply& fail);

}  // namespace brinvel::proxies
