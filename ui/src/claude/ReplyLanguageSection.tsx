import { useEffect, useState, type FormEvent } from "react";
import { setReplyLanguage, type ReplyLanguage } from "../api/claudeChat";
import { Picker } from "../components/Picker";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { LANGUAGE_MAX_CHARS, languageProblem } from "./checks";
import { Button, Field, FormActions, FormError, FormNotice, FormSection } from "../components/form";

/** Names Claude Code understands, offered ready-made; anything else is typed. */
export const LANGUAGE_CHOICES = ["简体中文", "繁體中文", "English", "日本語", "한국어", "Español", "Français", "Deutsch"] as const;
const NONE = "";
const OTHER = "(other)";

function choiceOf(value: string | null): { choice: string; other: string } {
  if (value === null) return { choice: NONE, other: "" };
  if ((LANGUAGE_CHOICES as readonly string[]).includes(value)) return { choice: value, other: "" };
  return { choice: OTHER, other: value };
}

interface Props {
  current: ReplyLanguage | null;
  onChanged(next: ReplyLanguage): void;
}

/** The language Claude Code answers in (and writes its compaction summaries in). */
export function ReplyLanguageSection({ current, onChanged }: Props) {
  const { t } = useI18n();
  const [{ choice, other }, setForm] = useState(() => choiceOf(current?.value ?? null));
  const [notice, setNotice] = useState<string | null>(null);
  const { busy, error, run, setError } = useGuardedRun();

  useEffect(() => setForm(choiceOf(current?.value ?? null)), [current]);

  const apply = (e: FormEvent) => {
    e.preventDefault();
    setNotice(null);
    const value = choice === OTHER ? other : choice;
    if (choice === OTHER && value.trim() === "") {
      setError(t("claudeSettings.language.error.empty"));
      return;
    }
    const problem = languageProblem(value);
    if (problem) {
      setError(t(problem, { max: LANGUAGE_MAX_CHARS }));
      return;
    }
    void run(async () => {
      const next = await setReplyLanguage(value.trim() === "" ? null : value.trim());
      onChanged(next);
      setNotice(next.value === null ? t("claudeSettings.language.cleared") : t("claudeSettings.language.saved", { language: next.value }));
    });
  };

  const options = [
    { value: NONE, label: t("claudeSettings.language.none") },
    ...LANGUAGE_CHOICES.map((name) => ({ value: name, label: name })),
    { value: OTHER, label: t("claudeSettings.language.other") },
  ];

  return (
    <FormSection id="claude-language" title={t("claudeSettings.language.title")} description={t("claudeSettings.language.hint")}>
      <form onSubmit={apply} aria-label={t("claudeSettings.language.title")}>
        <Field id="claude-language-choice" label={t("claudeSettings.language.label")}>
          <Picker
            id="claude-language-choice"
            testId="claude-language-choice"
            value={choice}
            options={options}
            disabled={current === null}
            onChange={(next) => setForm({ choice: next, other })}
          />
        </Field>
        {choice === OTHER && (
          <Field id="claude-language-other" label={t("claudeSettings.language.otherLabel")}>
            <input
              id="claude-language-other"
              value={other}
              aria-invalid={error !== null}
              onChange={(e) => setForm({ choice, other: e.target.value })}
            />
          </Field>
        )}
        <FormError text={error} />
        <FormActions>
          <Button type="submit" variant="primary" disabled={busy || current === null}>
            {t("claudeSettings.language.apply")}
          </Button>
        </FormActions>
      </form>
      <FormNotice text={notice} />
      {current && (
        <>
          <p className="form-help" data-testid="claude-compact-hook">
            {current.value === null
              ? t("claudeSettings.language.hookNone")
              : current.compactHookInstalled
                ? t("claudeSettings.language.hookOn")
                : t("claudeSettings.language.hookOff")}
          </p>
          <p className="form-help">
            {t("claudeSettings.settingsFile")} <code>{current.settingsPath}</code>
          </p>
        </>
      )}
    </FormSection>
  );
}
