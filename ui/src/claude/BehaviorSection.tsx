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
} from "./api";
import { useGuardedRun } from "../errors/errorText";
import { useI18n, type MessageKey } from "../i18n";
import { Button, Field, FormError, FormSection } from "../components/form";

interface Props {
  /** Called after a switch rewrote settings.json (the hooks editor shows the same file). */
  onChanged?(): void;
}

/** Claude Code's behaviour switches, the dangerous-command guard, and the notice that points at them. */
export function BehaviorSection({ onChanged }: Props) {
  const caps = useCapabilities();
  // A back end without these rows shows nothing here rather than a section that only fails.
  if (caps === undefined || !answersAll(caps, CLAUDE_POLICY_COMMANDS)) return null;
  return <Behavior onChanged={onChanged} />;
}

function Behavior({ onChanged }: Props) {
  const { t } = useI18n();
  const [artifacts, setArtifacts] = useState<ArtifactPolicy | null>(null);
  const [connectors, setConnectors] = useState<ConnectorsPolicy | null>(null);
  const [guard, setGuard] = useState<boolean | null>(null);
  const [notice, setNotice] = useState<BehaviorNotice | null>(null);
  const { busy, error, run, read } = useGuardedRun();

  const refreshNotice = useCallback(() => {
    getBehaviorNotice().then(setNotice, () => setNotice(null));
  }, []);

  useEffect(() => {
    // Each switch reads on its own: a settings file that does not parse must not hide the guard.
    void read(async () => setArtifacts(await getArtifactPolicy()));
    void read(async () => setConnectors(await getConnectorsPolicy()));
    void read(async () => setGuard(await isDangerGuardInstalled()));
    refreshNotice();
  }, [read, refreshNotice]);

  const flip = (work: () => Promise<void>) =>
    void run(async () => {
      await work();
      refreshNotice();
      onChanged?.();
    });

  const dismiss = () => {
    if (!notice) return;
    void read(async () => {
      await dismissBehaviorNotice(notice.version);
      setNotice({ ...notice, shouldPrompt: false });
    });
  };

  return (
    <FormSection id="claude-behavior" title={t("claudeSettings.behavior.title")} testId="claude-behavior">
      {notice?.shouldPrompt && (
        <div role="note" className="behavior-notice" data-testid="claude-behavior-notice">
          <p>{t("claudeSettings.behavior.notice")}</p>
          <Button onClick={dismiss} data-testid="claude-behavior-dismiss">
            {t("claudeSettings.behavior.dismiss")}
          </Button>
        </div>
      )}
      <FormError text={error} />
      {artifacts && (
        <SwitchField
          label={t("claudeSettings.behavior.artifacts")}
          id="claude-artifacts"
          checked={artifacts.enabled}
          disabled={!artifacts.writable || busy}
          onChange={(allow) => flip(() => setArtifactPolicy(allow).then(setArtifacts))}
        >
          {t(`claudeSettings.behavior.source.${artifacts.source}` as MessageKey)}
        </SwitchField>
      )}
      {connectors && (
        <SwitchField
          label={t("claudeSettings.behavior.connectors")}
          id="claude-connectors"
          checked={connectors.enabled}
          disabled={busy}
          onChange={(allow) => flip(() => setConnectorsPolicy(allow).then(setConnectors))}
        >
          {t(`claudeSettings.behavior.source.${connectors.source}` as MessageKey)}
          {connectors.envGatePresent && (
            <>
              {" "}
              {t("claudeSettings.behavior.connectorsEnv")}
            </>
          )}
        </SwitchField>
      )}
      {guard !== null && (
        <SwitchField
          label={t("claudeSettings.behavior.guard")}
          id="claude-guard"
          checked={guard}
          disabled={busy}
          onChange={(on) => flip(() => (on ? installDangerGuard() : uninstallDangerGuard()).then(() => setGuard(on)))}
        >
          {t("claudeSettings.behavior.guardHint")}
        </SwitchField>
      )}
    </FormSection>
  );
}

/** One switch, with what decides it as its help. */
function SwitchField(props: {
  label: string;
  id: string;
  checked: boolean;
  disabled: boolean;
  onChange(checked: boolean): void;
  children?: ReactNode;
}) {
  return (
    <Field id={props.id} label={props.label} help={props.children} inline>
      <input
        id={props.id}
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
        data-testid={props.id}
      />
    </Field>
  );
}
