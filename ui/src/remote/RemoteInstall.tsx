import { useEffect, useRef, useState } from "react";
import {
  getNodeSetupBase,
  installRemoteNodejs,
  installRemoteTool,
  onRemoteInstallProgress,
  setNodeSetupBase,
} from "../api/remoteHosts";
import { advanceProgress } from "../agents/installProgress";
import { InstallProgressBar } from "../agents/InstallProgressBar";
import { agentName } from "../agents/names";
import { AGENT_IDS } from "../agents/types";
import { Button } from "../components/form";
import { wordBackendText } from "../errors/backendTexts";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";

const FAMILIES = ["debian", "rhel", "alpine"] as const;

/**
 * Installs an agent, or Node.js and npm, on one connected host: a bar moved by
 * the install's stages, and the installer's lines (in the interface's
 * language) with the host's output between them as it arrives.
 */
export function RemoteInstall({ hostId, alias }: { hostId: string; alias: string }) {
  const { t } = useI18n();
  const [tool, setTool] = useState<string>(AGENT_IDS[0]);
  const [version, setVersion] = useState("");
  const [family, setFamily] = useState<string>(FAMILIES[0]);
  const [root, setRoot] = useState(false);
  // Where the Debian and RHEL families fetch Node.js's setup script: shown and
  // edited here, stored when an install uses it.
  const [setupBase, setSetupBase] = useState("");
  const storedBase = useRef<string | null>(null);
  const { busy, error, run: guard } = useGuardedRun();
  const [log, setLog] = useState("");
  // Null until an install starts here.
  const [progress, setProgress] = useState<number | null>(null);
  const [result, setResult] = useState<string | null>(null);
  // Installs of every host share the event: only the one this panel started is shown.
  const running = useRef(false);

  useEffect(
    () =>
      onRemoteInstallProgress(({ message, stage }) => {
        if (!running.current) return;
        setProgress((p) => advanceProgress(p ?? 0, stage));
        // The installer's own lines stand on lines of their own; the host's
        // output comes in pieces that are joined as they came.
        if (stage === null) {
          setLog((l) => l + message);
          return;
        }
        const line = wordBackendText(message, t);
        setLog((l) => `${l}${l === "" || l.endsWith("\n") ? "" : "\n"}${line}${line.endsWith("\n") ? "" : "\n"}`);
      }),
    [t],
  );
  useEffect(() => {
    let live = true;
    getNodeSetupBase().then(
      (url) => {
        if (!live) return;
        storedBase.current = url;
        setSetupBase(url);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const installNode = async () => {
    const url = setupBase.trim();
    if (family !== "alpine" && url !== (storedBase.current ?? "")) {
      await setNodeSetupBase(url);
      storedBase.current = url;
    }
    return installRemoteNodejs(hostId, family, root);
  };

  const run = async (work: () => Promise<string>) => {
    setLog("");
    setResult(null);
    setProgress(0);
    running.current = true;
    await guard(async () => {
      const out = await work();
      setResult(out.trim() === "" ? t("remote.install.done") : out.trim().split("\n").slice(-1)[0]!);
    });
    running.current = false;
    setProgress(1);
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
      {family !== "alpine" && (
        <>
          <input
            type="url"
            aria-label={t("remote.install.setupBase")}
            title={t("remote.install.setupBaseHelp")}
            placeholder="https://…"
            value={setupBase}
            onChange={(e) => setSetupBase(e.target.value)}
          />{" "}
        </>
      )}
      <Button disabled={busy} onClick={() => void run(installNode)}>
        {t("remote.install.node")}
      </Button>
      {progress !== null && (
        <InstallProgressBar progress={progress} failed={!busy && error !== null} testId="remote-install-progress" />
      )}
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
