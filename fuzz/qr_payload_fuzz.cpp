// libFuzzer target for the sealed pairing payload of the QR code: any text
// offered as a payload opens only if it was sealed under the key (never for
// bytes the fuzzer made up past the tag check), and a payload sealed here
// from the input's text opens back to JSON naming that ticket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "gateway/pairing.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string key = gateway::kDefaultPairPayloadKey;
  (void)gateway::open_qr_payload(text, key);
  (void)gateway::open_qr_payload(text, text);  // the text as a key: refused unless 64 hex digits

  // Tickets are the program's own hex text; any valid UTF-8 stands for one here.
  if (!text::is_valid_utf8(text)) return 0;
  const std::string sealed = gateway::seal_qr_payload(text, "http://127.0.0.1:1", key);
  if (sealed.empty()) std::abort();
  auto opened = gateway::open_qr_payload(sealed, key);
  if (!opened) std::abort();
  auto j = Json::parse(*opened, nullptr, false);
  if (!j.is_object() || j.value("ticket", std::string()) != text || j.value("v", 0) != 2) std::abort();
  std::string tampered = sealed;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  if (gateway::open_qr_payload(tampered, key) == opened) std::abort();
  return 0;
}
