import { useCallback, useEffect, useState } from "react";
import {
  setStatusLineUserManaged,
  setupStatusLine,
  statusLineStatus,
  thirdPartyCommand,
  updateStatusLineScript,
  type StatusLineStatus,
} from "./api";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { useConfirm } from "../main/useConfirm";
import { Button, Field, FormActions, FormError, FormNotice, FormSection } from "../components/form";

/** Claude Code's status line: deployed or not, its version, and edits the user made. */
export function StatusLineView() {
  const { t } = useI18n();
  const [ask, dialog] = useConfirm();
  const [status, setStatus] = useState<StatusLineStatus | null>(null);
  const { busy, error, run: guard, read } = useGuardedRun();

  const refresh = useCallback(() => {
    void read(async () => setStatus(await statusLineStatus()));
  }, [read]);
  useEffect(() => refresh(), [refresh]);

  // A work that answers nothing leaves the status as it is.
  const run = (work: () => Promise<StatusLineStatus | null>) =>
    guard(async () => {
      const next = await work();
      if (next) setStatus(next);
    });

  // Another tool's status line is replaced only after the user agreed.
  const toggle = (enabled: boolean) =>
    run(async () => {
      try {
        return await setupStatusLine(enabled);
      } catch (e) {
        // The refusal names the other tool's command as it found it.
        const command = thirdPartyCommand(e);
        if (command === null) throw e;
        if (!(await ask(t("statusline.thirdParty", { command }), t("statusline.replace")))) return null;
        return setupStatusLine(enabled, true);
      }
    });

  return (
    <div className="statusline-view config-view" data-testid="statusline-view">
      <h1>{t("view.statusline.title")}</h1>
      <FormError text={error} />
      {status && (
        <FormSection
          id="statusline-state-section"
          title={t("view.statusline.title")}
          description={<span className="mono">{status.script_path}</span>}
        >
          <p className="form-help" data-testid="statusline-state">
            {status.enabled
              ? t("statusline.on")
              : status.mode === "third_party"
                ? t("statusline.other", { command: status.command ?? "" })
                : t("statusline.off")}
          </p>
          <p className="form-help" data-testid="statusline-version">
            {t("statusline.versions", {
              bundled: status.bundled_version,
              deployed: status.deployed_version ?? t("statusline.notDeployed"),
            })}
          </p>
          {status.update_available && (
            <p className="form-help" data-testid="statusline-update">
              {t("statusline.updateAvailable")}
            </p>
          )}
          {status.drift_detected && (
            <p className="form-help" data-testid="statusline-drift">
              {status.user_managed ? t("statusline.userManaged") : t("statusline.drift")}
            </p>
          )}
          <FormNotice text={!status.command_path_managed ? t("statusline.otherPath") : null} />
          {status.script_deployed && (
            <Field id="statusline-keep-mine" label={t("statusline.keepMine")} inline>
              <input
                id="statusline-keep-mine"
                type="checkbox"
                checked={status.user_managed}
                disabled={busy}
                onChange={(e) => run(() => setStatusLineUserManaged(e.target.checked))}
              />
            </Field>
          )}
          <FormActions>
            {status.script_deployed && (
              <Button disabled={busy} onClick={() => run(updateStatusLineScript)}>
                {t("statusline.update")}
              </Button>
            )}
            <Button variant={status.enabled ? "secondary" : "primary"} disabled={busy} onClick={() => toggle(!status.enabled)}>
              {status.enabled ? t("statusline.remove") : t("statusline.deploy")}
            </Button>
          </FormActions>
        </FormSection>
      )}
      {dialog}
    </div>
  );
}
