// The main folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "sessions.search.capped": "At most {count} hits are shown from each place; there may be more.",
  "sessions.search.more": "Show more",
  "phones.activity.upload": "A phone uploaded {name}, saved as {path}",
  "phones.activity.prompt": "A phone typed into terminal {pty}: {text}",
  "phones.activity.key": "A phone pressed {key} in terminal {pty}",
  "phones.activity.session": "A phone started a session; it is in the session list.",
  "phones.pair.loopback": "The code carries {url}, an address of this computer only: no phone can reach it. Choose a network address under Listen on and start the server again.",
  "view.settings.title": "Settings",
  "view.settings.description": "Appearance, interface language and other preferences.",
};
