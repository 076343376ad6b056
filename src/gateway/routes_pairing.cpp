// The pairing routes: the unauthenticated ping, a phone's pairing by PIN or
// by QR ticket, and a paired phone forgetting itself.
#include "base/hash.h"
#include "gateway/event_decls.h"
#include "base/log.h"
#include "base/uuid.h"
#include "gateway/log_target.h"
#include "gateway/running.h"
#include "platform/paths.h"

namespace brinvel::gateway {

namespace hs = http_server;

// Answers the ping, turns a PIN or QR ticket into a paired device with a token of its own, and
// lets a device revoke itself. Both ways of pairing run through pair_confirm, whose flag picks the
// secret's kind and the wording. They share one failure tracker keyed by the peer's address, so
// failures on one route count towards the lockout on the other. The database gets the token's
// SHA-256, and devices_me hashes the bearer token the same way to find the device.
void serve_ping(Exchange& x) {
  Json j = Json::object();
  j["ok"] = true;
  j["version"] = platform::kVersion;
  j["service"] = "orvane-remote";
  x.w.reply(200, kJson, j.dump(), x.headers);
}
void serve_pair_confirm(Exchange& x) { x.run.pair_confirm(x.r, x.w, x.headers, false); }
void serve_pair_qr_confirm(Exchange& x) { x.run.pair_confirm(x.r, x.w, x.headers, true); }
void serve_devices_me(Exchange& x) { x.run.devices_me(x.r, x.w, x.headers); }

void Gateway::Running::pair_confirm(const hs::Request& r, hs::Responder& w, const hs::Headers& headers, bool qr) {
  const std::string& ip = r.peer;
  // A locked-out address is answered before its body is parsed: parsing is
  // work a client without a token could otherwise make the gateway do.
  if (auto lock = tracker.is_locked(ip); lock.locked) {
    if (!qr)
      log::warn(kLogTarget, "[remote-pair] " + ip + " 处于锁定中，剩余 " + std::to_string(lock.remaining_secs) + "s");
    Json j = Json::object();
    j["error"] = "rate_limited";
    j["retry_after_secs"] = lock.remaining_secs;
    return w.reply(429, kJson, j.dump(), headers);
  }
  auto in = members(r, w, headers, qr ? RouteId::PairQrConfirm : RouteId::PairConfirm);
  if (!in) return;
  // Both routes declare their secret first (pin or ticket) and device_name second, so the same
  // positions serve either.
  const std::string* secret = &in->texts[0];
  const std::string* name = &in->texts[1];
  // The name is judged before the secret is tried, so a bad name neither reaches the pairing nor
  // counts as a failure.
  auto stored_name = device_name_of(*name);
  if (!stored_name)
    return w.reply(400, kJson, error_body(qr ? "invalid device_name" : "invalid device_name (空或超过 64 字符)").dump(),
                   headers);
  bool matched = qr ? deps.pairing->take_by_ticket(*secret) : deps.pairing->take_by_pin(*secret);
  if (!matched) {
    // Only a wrong secret is counted. The attempt that sets off the lock still gets the 401 below;
    // the address meets the 429 above from its next request, while the lock lasts. A counted PIN
    // failure is audited each time, a QR one only when it locks.
    auto failure = tracker.record_failure(ip);
    if (failure.outcome == FailureTracker::Outcome::Counted && !qr) {
      audit({ip, "pair_failure", std::nullopt, "unauthorized",
             "PIN 错误（累计 " + std::to_string(failure.count) + "/10）", std::nullopt});
    } else if (failure.outcome == FailureTracker::Outcome::LockedNow) {
      if (!qr) log::warn(kLogTarget, "[remote-pair] " + ip + " 触发熔断（配对失败 10 次）");
      lockout_event(ip);
      audit({ip, qr ? "qr_lockout" : "pair_lockout", std::nullopt, "locked",
             qr ? "QR ticket 失败 10 次，锁定 5 分钟" : "配对 PIN 错误 10 次，锁定 5 分钟", std::nullopt});
    }
    return w.reply(401, kJson,
                   error_body(qr ? "ticket invalid or already used" : "invalid pin or no active pairing").dump(),
                   headers);
  }
  const std::string token_text = generate_device_token();
  const std::string device_id = uuid::new_v4();
  // The row is written before the log, the event and the reply, so a phone is not handed a token
  // that no stored device matches.
  if (auto inserted = insert_paired_device(db(), device_id, *stored_name, hash::sha256_hex(token_text));
      !inserted.ok()) {
    if (!qr) log::error(kLogTarget, "[remote-pair] 写入 paired_devices 失败: " + inserted.error().text());
    return w.reply(500, kJson, error_body("DB error: " + inserted.error().text()).dump(), headers);
  }
  if (qr)
    log::info(kLogTarget, "[remote-pair] QR 配对成功 设备 " + device_id + " (" + *stored_name + ") from " + ip);
  else
    log::info(kLogTarget, "[remote-pair] 设备 " + device_id + " (" + *stored_name + ") 配对成功 from " + ip);
  audit({ip, qr ? "device_paired_qr" : "device_paired", device_id, "ok",
         (qr ? "QR 配对设备: " : "配对设备: ") + *stored_name, device_id});
  // Listeners are told only once the device is stored, so one that reads the database on this
  // event can find it.
  emit(kDevicePaired, {device_id, *stored_name});
  Json j = Json::object();
  j["device_id"] = device_id;
  j["device_name"] = *stored_name;
  // This reply is the phone's one chance to get the token: only its hash is stored, and the text
  // cannot be had back from that.
  j["token"] = token_text;
  w.reply(200, kJson, j.dump(), headers);
}

void Gateway::Running::devices_me(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  // Only the Authorization header is read here, not the query's token: the device to revoke is the
  // one whose token the header carries.
  auto bearer = bearer_of(r);
  if (!bearer) return w.reply(401, kJson, error_body("missing bearer token").dump(), headers);
  auto found = find_active_device(db(), hash::sha256_hex(*bearer));
  if (!found.ok()) return w.reply(500, kJson, error_body(found.error().text()).dump(), headers);
  // The route also admits the static token, which belongs to no paired device. With no active
  // device to revoke, the answer is a 200 that says "noop", not an error.
  if (!found.value()) {
    Json j = Json::object();
    j["action"] = "noop";
    return w.reply(200, kJson, j.dump(), headers);
  }
  const std::string device_id = *found.value();
  // The device is revoked before its streams are closed. The other way round, the phone could open
  // a new stream in between with a token that still held. If revoking fails, the streams stay open
  // and no event is sent.
  if (auto rv = revoke_paired_device(db(), device_id); !rv.ok())
    return w.reply(500, kJson, error_body(rv.error().text()).dump(), headers);
  streams.close_device(device_id);
  log::info(kLogTarget, "[remote-pair] 设备 " + device_id + " 自助 revoke from " + r.peer);
  audit({r.peer, "self_revoke", device_id, "ok", "移动端清空配置触发", device_id});
  emit(kDeviceRevoked, {device_id});
  Json j = Json::object();
  j["action"] = "revoked";
  j["device_id"] = device_id;
  w.reply(200, kJson, j.dump(), headers);
}

}  // namespace brinvel::gateway
