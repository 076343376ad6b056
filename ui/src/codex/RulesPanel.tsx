import { useCallback, useEffect, useState } from "react";
import { deleteApprovalRule, listApprovalRules, setApprovalRuleEnabled, type CodexApprovalRule } from "./api";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Modal } from "../main/Modal";
import { FormError } from "../components/form";

/** The stored approval rules: listed, switched on and off, removed after one question. */
export function RulesPanel({ onClose }: { onClose(): void }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [rules, setRules] = useState<CodexApprovalRule[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<CodexApprovalRule | null>(null);
  const fail = useCallback((e: unknown) => setError(errorText(e)), [errorText]);
  const load = useCallback(() => {
    listApprovalRules().then(setRules).catch(fail);
  }, [fail]);
  useEffect(() => load(), [load]);

  const toggle = (r: CodexApprovalRule) => setApprovalRuleEnabled(r.id, !r.enabled).then(load).catch(fail);
  const remove = (r: CodexApprovalRule) =>
    deleteApprovalRule(r.id)
      .then(() => {
        setRemoving(null);
        load();
      })
      .catch(fail);

  return (
    <Modal labelledBy="codex-rules-title" onClose={onClose} testId="codex-rules">
      <h2 id="codex-rules-title">{t("codex.rules.title")}</h2>
      <FormError text={error} />
      {rules.length === 0 && <p className="empty">{t("codex.rules.empty")}</p>}
      <ul aria-label={t("codex.rules.title")}>
        {rules.map((r) => (
          <li key={r.id}>
            <code>{r.commandPrefix}</code> <span>{r.cwd || t("codex.rules.anyDirectory")}</span>{" "}
            <span>{t("codex.rules.hits", { n: String(r.hitCount) })}</span>
            <label>
              <input type="checkbox" checked={r.enabled} onChange={() => void toggle(r)} />
              {t("codex.rules.enabled")}
            </label>
            <button type="button" onClick={() => setRemoving(r)}>
              {t("codex.rules.remove")}
            </button>
          </li>
        ))}
      </ul>
      <p>{t("codex.rules.howToAdd")}</p>
      {removing && (
        <Modal labelledBy="codex-rule-remove" onClose={() => setRemoving(null)}>
          <p id="codex-rule-remove">{t("codex.rules.confirmRemove", { prefix: removing.commandPrefix })}</p>
          <button type="button" onClick={() => void remove(removing)}>
            {t("codex.rules.remove")}
          </button>
          <button type="button" data-autofocus onClick={() => setRemoving(null)}>
            {t("codex.rules.keep")}
          </button>
        </Modal>
      )}
      <button type="button" onClick={onClose}>
        {t("codex.rules.close")}
      </button>
    </Modal>
  );
}
