// The form a failed commit offers when git knows no one to commit as: the
// name and email, and where git keeps them (this repository or the account).
import { useState } from "react";
import { Button, Field, FormActions, FormSection } from "../components/form";
import { useI18n, type MessageKey } from "../i18n";

export interface IdentityDraft {
  name: string;
  email: string;
  global: boolean;
}

/** What git would not keep as typed, as the back end refuses it too. */
function problem(value: string): MessageKey | null {
  const v = value.trim();
  if (v === "") return "git.identity.required";
  if (/[<>\n\r\t]/.test(v) || v.startsWith("-")) return "git.identity.badChars";
  return null;
}

export function IdentityForm({
  initial,
  busy,
  onSave,
  onCancel,
}: {
  initial: IdentityDraft;
  busy: boolean;
  onSave(draft: IdentityDraft): void;
  onCancel(): void;
}) {
  const { t } = useI18n();
  const [draft, setDraft] = useState(initial);
  const [tried, setTried] = useState(false);
  const nameProblem = problem(draft.name);
  const emailProblem = problem(draft.email);
  return (
    <form
      className="git-identity"
      noValidate
      data-testid="git-identity"
      onSubmit={(e) => {
        e.preventDefault();
        setTried(true);
        if (!nameProblem && !emailProblem) onSave(draft);
      }}
    >
      <FormSection id="git-identity-section" title={t("git.identity.title")} description={t("git.identity.help")}>
        <Field id="git-identity-name" label={t("git.identity.name")} error={tried && nameProblem ? t(nameProblem) : null}>
          <input
            id="git-identity-name"
            data-testid="git-identity-name"
            autoFocus
            autoComplete="name"
            value={draft.name}
            onChange={(e) => setDraft({ ...draft, name: e.target.value })}
          />
        </Field>
        <Field id="git-identity-email" label={t("git.identity.email")} error={tried && emailProblem ? t(emailProblem) : null}>
          <input
            id="git-identity-email"
            data-testid="git-identity-email"
            type="email"
            autoComplete="email"
            value={draft.email}
            onChange={(e) => setDraft({ ...draft, email: e.target.value })}
          />
        </Field>
        <Field id="git-identity-global" label={t("git.identity.global")} help={t("git.identity.globalHelp")} inline>
          <input
            id="git-identity-global"
            type="checkbox"
            checked={draft.global}
            onChange={(e) => setDraft({ ...draft, global: e.target.checked })}
          />
        </Field>
        <FormActions>
          <Button onClick={onCancel}>{t("git.identity.cancel")}</Button>
          <Button type="submit" variant="primary" data-testid="git-identity-save" disabled={busy}>
            {t("git.identity.save")}
          </Button>
        </FormActions>
      </FormSection>
    </form>
  );
}
