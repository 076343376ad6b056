import { useEffect } from "react";
import { setSetting } from "../api/apiProfiles";
import { answersAll, useCapabilities } from "../api/capabilities";
import type { Language } from ".";

/** The setting the back end reads to write documents (exports, reports) and drafts in the person's language. */
export const INTERFACE_LANGUAGE_SETTING = "app.language";

/**
 * Tells the back end the interface's language at start and after each
 * switch, once its command list is known (a back end without settings is
 * not asked). A failure leaves the back end on its last known language
 * (Chinese when it never heard): logged, not shown, as nobody asked for it.
 */
export function useInterfaceLanguageSetting(language: Language): void {
  const caps = useCapabilities();
  const answers = caps !== undefined && answersAll(caps, ["set_setting"]);
  useEffect(() => {
    if (!answers) return;
    setSetting(INTERFACE_LANGUAGE_SETTING, language).catch((e: unknown) =>
      console.warn("[ui] the interface language was not stored for the back end", e),
    );
  }, [answers, language]);
}
