import { useCallback, useEffect, useState } from "react";
import { clearVoiceHistory, deleteVoiceHistory, voiceHistory, type VoiceHistoryEntry } from "../api/voice";
import { Button, FormError } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";

/** What was dictated, newest first, with copy, delete and clear. */
export function VoiceHistoryList() {
  const { t } = useI18n();
  const [entries, setEntries] = useState<VoiceHistoryEntry[]>([]);
  const { error, run: guard } = useGuardedRun();
  const run = useCallback(
    (work: () => Promise<unknown>) =>
      guard(async () => {
        await work();
        setEntries(await voiceHistory());
      }),
    [guard],
  );
  useEffect(() => void run(async () => undefined), [run]);

  return (
    <div data-testid="voice-history-list">
      <FormError text={error} />
      {entries.length === 0 ? (
        <p>{t("voice.history.empty")}</p>
      ) : (
        <ul>
          {entries.map((e) => (
            <li key={e.id} data-testid={`voice-history-${e.id}`}>
              <small>{e.created_at}</small>
              <p>
                {t("voice.history.polished")}: {e.polished_text}
              </p>
              {e.polish_enabled && (
                <p>
                  {t("voice.history.raw")}: {e.raw_text}
                </p>
              )}
              <Button onClick={() => void navigator.clipboard?.writeText(e.polished_text)}>{t("voice.history.copy")}</Button>
              <Button onClick={() => run(() => deleteVoiceHistory(e.id))}>{t("voice.history.delete")}</Button>
            </li>
          ))}
        </ul>
      )}
      <Button data-testid="voice-history-clear" onClick={() => run(clearVoiceHistory)}>
        {t("voice.history.clear")}
      </Button>
    </div>
  );
}

/** The voice history window (route /voice-history). */
export function VoiceHistoryWindow() {
  const { t } = useI18n();
  return (
    <div className="voice-history-window" data-testid="voice-history-window">
      <h1>{t("voice.history")}</h1>
      <VoiceHistoryList />
    </div>
  );
}
