// The errors folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "phones.address.ipv4.private": "Local network IPv4 (same Wi-Fi, direct)",
  "phones.address.ipv4.cgnat": "Custom network range (reachable only when the phone joins the same network)",
  "phones.address.ipv4.public": "Public IPv4 (no NAT in front: check the firewall)",
  "phones.address.ipv6.private": "Local network IPv6 (fc00::/7)",
  "phones.address.ipv6.public": "Public IPv6 (routable: keep a firewall in front)",
  "voice.skill.default": "Polish",
  "voice.skill.default.description": "Drop filler words, fix typos, add punctuation, keep technical terms",
  "voice.skill.formal": "Formal writing",
  "voice.skill.formal.description": "Rewrite in a formal business or e-mail style, keeping technical terms",
  "voice.skill.translate-en": "Translate into English",
  "voice.skill.translate-en.description": "Translate the recognised Chinese into English",
  "voice.skill.reply": "Reply for me",
  "voice.skill.reply.description": "Turn what you said into a reply ready to send",
  "error.kind.io": "Input/output error: {text}",
  "error.kind.database": "Database error: {text}",
  "error.kind.json": "JSON parse error: {text}",
  "error.kind.network": "Network request error: {text}",
  "error.kind.not_found": "Not found: {text}",
  "error.kind.invalid_input": "Invalid input: {text}",
  "error.kind.create_dir_failed": "Could not create the folder: {text}",
  "error.kind.write_failed": "Could not write the temporary file: {text}",
  "error.kind.replace_failed": "Could not replace the file: {text}",
};
