// The settings of next-step suggestions: on or off, the OpenAI-compatible
// endpoint, its key, the model, how many suggestions and the user's extra
// preferences; a connection test with the values as typed.
import { useEffect, useState } from "react";
import { getSuggestionConfig, saveSuggestionConfig, testSuggestionConnection, type SuggestionConfig } from "../api/suggestions";
import { Field, FormSection } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";

export function SuggestionSettings() {
  const { t } = useI18n();
  const [config, setConfig] = useState<SuggestionConfig | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const { busy, error, run, read } = useGuardedRun();

  useEffect(() => {
    void read(async () => setConfig(await getSuggestionConfig()));
  }, [read]);
  if (!config) return error ? <p className="error" role="alert">{error}</p> : null;

  const set = <K extends keyof SuggestionConfig>(key: K, value: SuggestionConfig[K]) => setConfig({ ...config, [key]: value });
  const act = async (work: () => Promise<unknown>, done: string) => {
    setNote(null);
    await run(async () => {
      await work();
      setNote(done);
    });
  };

  return (
    <FormSection id="settings-suggestions" title={t("suggestions.title")} description={t("suggestions.help")} testId="suggestion-settings">
      <Field id="suggestions-enabled" label={t("suggestions.enabled")} inline>
        <input id="suggestions-enabled" type="checkbox" checked={config.enabled} onChange={(e) => set("enabled", e.target.checked)} />
      </Field>
      <div className="form-row">
        <Field id="suggestions-base" label={t("suggestions.baseUrl")}>
          <input id="suggestions-base" value={config.baseUrl} onChange={(e) => set("baseUrl", e.target.value)} />
        </Field>
        <Field id="suggestions-model" label={t("suggestions.model")}>
          <input id="suggestions-model" value={config.model} onChange={(e) => set("model", e.target.value)} />
        </Field>
      </div>
      <div className="form-row">
        <Field id="suggestions-key" label={t("suggestions.apiKey")}>
          <input id="suggestions-key" type="password" autoComplete="off" value={config.apiKey} onChange={(e) => set("apiKey", e.target.value)} />
        </Field>
        <Field id="suggestions-count" label={t("suggestions.count")}>
          <input
            id="suggestions-count"
            type="number"
            min={1}
            max={6}
            value={config.count}
            onChange={(e) => set("count", Math.max(0, Math.min(255, Number(e.target.value) || 0)))}
          />
        </Field>
      </div>
      <Field id="suggestions-extra" label={t("suggestions.extra")}>
        <textarea id="suggestions-extra" rows={2} value={config.extraInstructions} onChange={(e) => set("extraInstructions", e.target.value)} />
      </Field>
      <div className="form-actions">
        <button type="button" disabled={busy} onClick={() => void act(() => testSuggestionConnection(config), t("suggestions.tested"))}>
          {t("suggestions.test")}
        </button>
        <button type="button" className="primary" disabled={busy} onClick={() => void act(() => saveSuggestionConfig(config), t("suggestions.saved"))}>
          {t("suggestions.save")}
        </button>
      </div>
      {note && <p className="hint">{note}</p>}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </FormSection>
  );
}
