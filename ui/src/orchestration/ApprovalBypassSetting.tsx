// Settings: whether agents may start agents (and delegated runs) that skip
// their approvals. Off by default; the text says what turning it on allows.
import { useEffect, useState } from "react";
import { Field, FormError, FormSection } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { getApprovalBypass, setApprovalBypass } from "../api/approvalBypass";

export function ApprovalBypassSetting() {
  const { t } = useI18n();
  const [allowed, setAllowed] = useState<boolean | null>(null);
  const { busy, error, run } = useGuardedRun();

  useEffect(() => {
    void run(async () => setAllowed(await getApprovalBypass()));
  }, [run]);

  const change = (on: boolean) =>
    void run(async () => {
      await setApprovalBypass(on);
      setAllowed(on);
    });

  return (
    <FormSection
      id="settings-approval-bypass"
      testId="settings-approval-bypass"
      title={t("orchestration.bypass.title")}
      description={t("orchestration.bypass.help")}
    >
      <Field id="settings-approval-bypass-toggle" label={t("orchestration.bypass.allow")} inline>
        <input
          id="settings-approval-bypass-toggle"
          data-testid="settings-approval-bypass-toggle"
          type="checkbox"
          checked={allowed === true}
          disabled={allowed === null || busy}
          onChange={(e) => change(e.target.checked)}
        />
      </Field>
      {allowed && (
        <p className="form-help" role="note">
          {t("orchestration.bypass.warning")}
        </p>
      )}
      <FormError text={error} />
    </FormSection>
  );
}
