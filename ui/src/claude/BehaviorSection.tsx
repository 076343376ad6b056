import { useCallback, useEffect, useState, type ReactNode } from "react";
import { answersAll, useCapabilities } from "../api/capabilities";
import {
  CLAUDE_POLICY_COMMANDS,
  dismissBehaviorNotice,
  getArtifactPolicy,
  getBehaviorNotice,
  getConnectorsPolicy,
  installDangerGuard,
  isDangerGuardInstalled,
  setArtifactPolicy,
  setConnectorsPolicy,
  uninstallDangerGuard,
  type ArtifactPolicy,
  type BehaviorNotice,
  type ConnectorsPolicy,
} from "../api/claudePolicies";
import { useErrorText } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { FormError } from "../components/form";

interface Props {
  /** Called after a switch rewrote settings.json (the hooks editor shows the same file). */
  onChanged?(): void;
}

type Switch = "artifacts" | "connectors" | "guard";

/** Claude Code's behaviour switches, the dangerous-command guard, and the notice that points at them. */
export function BehaviorSection({ onChanged }: Props) {
  const caps = useCapabilities();
  // A back end without these rows shows nothing here rather than a section that only fails.
  if (caps === undefined || !answersAll(caps, CLAUDE_POLICY_COMMANDS)) return null;
  return <Behavior onChanged={onChanged} />;
}

function Behavior({ onChanged }: Props) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [artifacts, setArtifacts] = useState<ArtifactPolicy | null>(null);
  const [connectors, setConnectors] = useState<ConnectorsPolicy | null>(null);
  const [guard, setGuard] = useState<boolean | null>(null);
  const [notice, setNotice] = useState<BehaviorNotice | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Switch | null>(null);

  const fail = useCallback((e: unknown) => setError(errorText(e)), [errorText]);
  const refreshNotice = useCallback(() => {
    getBehaviorNotice().then(setNotice, () => setNotice(null));
  }, []);

  useEffect(() => {
    // Each switch reads on its own: a settings file that does not parse must not hide the guard.
    getArtifactPolicy().then(setArtifacts, fail);
    getConnectorsPolicy().then(setConnectors, fail);
    isDangerGuardInstalled().then(setGuard, fail);
    refreshNotice();
  }, [fail, refreshNotice]);

  const flip = (which: Switch, work: () => Promise<void>) => {
    setError(null);
    setBusy(which);
    work()
      .then(() => {
        refreshNotice();
        onChanged?.();
      })
      .catch(fail)
      .finally(() => setBusy(null));
  };

  const dismiss = () => {
    if (!notice) return;
    dismissBehaviorNotice(notice.version)
      .then(() => setNotice({ ...notice, shouldPrompt: false }))
      .catch(fail);
  };

  return (
    <section aria-labelledby="claude-behavior" data-testid="claude-behavior">
      <h2 id="claude-behavior">{t("claudeSettings.behavior.title")}</h2>
      {notice?.shouldPrompt && (
        <div role="note" className="behavior-notice" data-testid="claude-behavior-notice">
          <p>{t("claudeSettings.behavior.notice")}</p>
          <button type="button" onClick={dismiss} data-testid="claude-behavior-dismiss">
            {t("claudeSettings.behavior.dismiss")}
          </button>
        </div>
      )}
      <FormError text={error} />
      {artifacts && (
        <SwitchField
          label={t("claudeSettings.behavior.artifacts")}
          testId="claude-artifacts"
          checked={artifacts.enabled}
          disabled={!artifacts.writable || busy !== null}
          onChange={(allow) => flip("artifacts", () => setArtifactPolicy(allow).then(setArtifacts))}
        >
          <p className="hint">{t(`claudeSettings.behavior.source.${artifacts.source}` as MessageKey)}</p>
        </SwitchField>
      )}
      {connectors && (
        <SwitchField
          label={t("claudeSettings.behavior.connectors")}
          testId="claude-connectors"
          checked={connectors.enabled}
          disabled={busy !== null}
          onChange={(allow) => flip("connectors", () => setConnectorsPolicy(allow).then(setConnectors))}
        >
          <p className="hint">{t(`claudeSettings.behavior.source.${connectors.source}` as MessageKey)}</p>
          {connectors.envGatePresent && <p className="hint">{t("claudeSettings.behavior.connectorsEnv")}</p>}
        </SwitchField>
      )}
      {guard !== null && (
        <SwitchField
          label={t("claudeSettings.behavior.guard")}
          testId="claude-guard"
          checked={guard}
          disabled={busy !== null}
          onChange={(on) => flip("guard", () => (on ? installDangerGuard() : uninstallDangerGuard()).then(() => setGuard(on)))}
        >
          <p className="hint">{t("claudeSettings.behavior.guardHint")}</p>
        </SwitchField>
      )}
    </section>
  );
}

/** One switch with the lines that say what decides it. */
function SwitchField(props: {
  label: string;
  testId: string;
  checked: boolean;
  disabled: boolean;
  onChange(checked: boolean): void;
  children?: ReactNode;
}) {
  return (
    <div className="field">
      <label>
        <input
          type="checkbox"
          checked={props.checked}
          disabled={props.disabled}
          onChange={(e) => props.onChange(e.target.checked)}
          data-testid={props.testId}
        />
        {props.label}
      </label>
      {props.children}
    </div>
  );
}
