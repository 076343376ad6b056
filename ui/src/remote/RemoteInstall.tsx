import { useEffect, useRef, useState } from "react";
import { installRemoteNodejs, installRemoteTool, onRemoteInstallProgress } from "../api/remoteHosts";
import { agentName } from "../agents/names";
import { AGENT_IDS } from "../agents/types";
import { Button } from "../components/form";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";

const FAMILIES = ["debian", "rhel", "alpine"] as const;

/** Installs an agent, or Node.js and npm, on one connected host, showing the host's output as it arrives. */
export function RemoteInstall({ hostId, alias }: { hostId: string; alias: string }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [tool, setTool] = useState<string>(AGENT_IDS[0]);
  const [version, setVersion] = useState("");
  const [family, setFamily] = useState<string>(FAMILIES[0]);
  const [root, setRoot] = useState(false);
  const [busy, setBusy] = useState(false);
  const [log, setLog] = useState("");
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Installs of every host share the event: only the one this panel started is shown.
  const running = useRef(false);

  useEffect(() => onRemoteInstallProgress((text) => running.current && setLog((l) => l + text)), []);

  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    setLog("");
    setResult(null);
    setError(null);
    running.current = true;
    try {
      const out = await work();
      setResult(out.trim() === "" ? t("remote.install.done") : out.trim().split("\n").slice(-1)[0]!);
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div className="remote-install" role="group" aria-label={t("remote.install.title")} data-testid={`remote-install-${alias}`}>
      <span>{t("remote.install.title")}: </span>
      <select aria-label={t("remote.install.agent")} value={tool} onChange={(e) => setTool(e.target.value)}>
        {AGENT_IDS.map((id) => (
          <option key={id} value={id}>
            {agentName(id)}
          </option>
        ))}
      </select>{" "}
      <input
        aria-label={t("remote.install.version")}
        placeholder={t("remote.install.version")}
        value={version}
        onChange={(e) => setVersion(e.target.value)}
      />{" "}
      <Button disabled={busy} onClick={() => void run(() => installRemoteTool(hostId, tool, version.trim() || undefined))}>
        {busy ? t("remote.install.working") : t("remote.install.run")}
      </Button>{" "}
      <select aria-label={t("remote.install.family")} value={family} onChange={(e) => setFamily(e.target.value)}>
        {FAMILIES.map((f) => (
          <option key={f} value={f}>
            {f}
          </option>
        ))}
      </select>{" "}
      <label>
        <input type="checkbox" checked={root} onChange={(e) => setRoot(e.target.checked)} /> {t("remote.install.root")}
      </label>{" "}
      <Button disabled={busy} onClick={() => void run(() => installRemoteNodejs(hostId, family, root))}>
        {t("remote.install.node")}
      </Button>
      {log !== "" && (
        <pre className="remote-install-log" data-testid="remote-install-log">
          {log}
        </pre>
      )}
      {result && (
        <p className="form-help" role="status">
          {result}
        </p>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
