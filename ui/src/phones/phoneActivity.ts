// What a phone does while the window is open, said in the window: an upload
// (and where it was saved), what it typed or pressed in a terminal, a session
// it started. Without this the gateway's events reached no listener.
import { useEffect } from "react";
import { onPhoneActivity, type PhoneActivity } from "../api/gateway";
import { useI18n, type Translate } from "../i18n";

export function phoneActivityText(a: PhoneActivity, t: Translate): string {
  switch (a.kind) {
    case "upload":
      return t("phones.activity.upload", { name: a.name, path: a.path });
    case "prompt":
      return t("phones.activity.prompt", { pty: a.pty, text: a.text });
    case "key":
      return t("phones.activity.key", { pty: a.pty, key: a.key });
    case "session":
      return t("phones.activity.session");
  }
}

/** The main window's side: each activity becomes its notice. */
export function usePhoneActivity(notify: (text: string) => void) {
  const { t } = useI18n();
  useEffect(() => onPhoneActivity((a) => notify(phoneActivityText(a, t))), [notify, t]);
}
