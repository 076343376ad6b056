import { useCallback, useEffect, useState } from "react";
import { getReplyLanguage, type ReplyLanguage } from "../api/claudeChat";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { BehaviorSection } from "./BehaviorSection";
import { parentDir } from "./checks";
import { HooksEditor } from "./HooksEditor";
import { InstructionsEditor } from "./InstructionsEditor";
import { ReplyLanguageSection } from "./ReplyLanguageSection";
import { FailuresShownAbove, FormError } from "../components/form";

/** Claude Code's own settings: the language it answers in, its behaviour switches, its hooks and its instruction files. */
export function ClaudeSettingsView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [language, setLanguage] = useState<ReplyLanguage | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The language and the guard rewrite hooks in the same file the hooks editor shows.
  const [revision, setRevision] = useState(0);

  const load = useCallback(() => {
    getReplyLanguage()
      .then((l) => {
        setError(null);
        setLanguage(l);
      })
      .catch((e) => setError(errorText(e)));
  }, [errorText]);
  useEffect(load, [load]);

  return (
    <div className="settings claude-settings config-view">
      <h1>{t("view.claudeSettings.title")}</h1>
      <FormError text={error} />
      {/* The sections below read the same settings file: its failure is the one above. */}
      <FailuresShownAbove.Provider value={error ? [error] : []}>
      <ReplyLanguageSection
        current={language}
        onChanged={(next) => {
          setLanguage(next);
          setRevision((n) => n + 1);
        }}
      />
      <BehaviorSection onChanged={() => setRevision((n) => n + 1)} />
      <HooksEditor revision={revision} />
      <InstructionsEditor configDir={language ? parentDir(language.settingsPath) : null} />
      </FailuresShownAbove.Provider>
    </div>
  );
}
