import { useCallback, useEffect, useState, type FormEvent } from "react";
import {
  activateTab,
  addTab,
  applyBackgroundPreset,
  BACKGROUND_PRESETS,
  captureUrlScreenshot,
  clearBackgrounds,
  closeTab,
  consoleOf,
  deleteBackground,
  devicePresets,
  fetchUrlPreview,
  listBackgrounds,
  listTabs,
  networkOf,
  onDesignPick,
  onDeviceAutoApplied,
  onDownload,
  onProxyUnreachable,
  onTabsChanged,
  openHostWindow,
  openPreviewWindow,
  pickBrief,
  pinTab,
  readBackground,
  setDevice,
  setDevicePref,
  startDesignMode,
  stopDesignMode,
  tabDevtools,
  type BrowserTabs,
  type ConsoleRecord,
  type DesignPick,
  type DevicePreset,
  type DownloadEvent,
  type NetworkRecord,
  type UrlPreview,
} from "../api/browser";
import { Button, Field, FormError, FormNotice, FormSection, RecordTable } from "../components/form";
import { listRemoteHosts, type RemoteHost } from "../api/remoteHosts";
import { ptyListActive, ptyWrite } from "../api/terminals";
import { parseActiveList } from "../terminals/store";
import { useErrorText, useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import "./browser.css";

type Log = { kind: "console"; records: ConsoleRecord[] } | { kind: "network"; records: NetworkRecord[]; coverage: string };

/** The built-in browser from the main window: its tabs, their console and requests, picked elements, link previews. */
export function BrowserView() {
  const { t } = useI18n();
  const [tabs, setTabs] = useState<BrowserTabs>({ tabs: [], active: null });
  const [url, setUrl] = useState("");
  const { busyWith, error, run, read } = useGuardedRun();
  const [notice, setNotice] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [log, setLog] = useState<Log | null>(null);
  const [pick, setPick] = useState<DesignPick | null>(null);
  const [hosts, setHosts] = useState<RemoteHost[]>([]);
  const [hostId, setHostId] = useState("");
  const [presets, setPresets] = useState<DevicePreset[]>([]);
  const [downloads, setDownloads] = useState<DownloadEvent[]>([]);

  useEffect(() => {
    void read(async () => setTabs(await listTabs()));
    listRemoteHosts().then(setHosts, () => setHosts([]));
    devicePresets().then(setPresets, () => setPresets([]));
    const offTabs = onTabsChanged(setTabs);
    const offPick = onDesignPick((p) => setPick(p));
    const offProxy = onProxyUnreachable((e) => setNotice(t("browser.unreachable", { url: e.url })));
    const offAuto = onDeviceAutoApplied((e) => setNotice(t("browser.deviceAuto", { device: e.deviceLabel, reason: e.reason })));
    // One line per download: its start is replaced by its end.
    const offDownload = onDownload((e) =>
      setDownloads((old) => [e, ...old.filter((x) => !(x.label === e.label && x.url === e.url && x.phase === "started"))].slice(0, 20)),
    );
    return () => {
      offTabs();
      offPick();
      offProxy();
      offAuto();
      offDownload();
    };
  }, [read, t]);

  const current = selected && tabs.tabs.some((x) => x.childLabel === selected) ? selected : tabs.active;
  const open = (e: FormEvent) => {
    e.preventDefault();
    if (!url.trim()) return;
    // Only the opening keeps its button off; the tabs' own actions do not.
    void run(async () => {
      await openHostWindow();
      const label = await addTab(url.trim(), hostId ? { remoteHostId: hostId } : {});
      setSelected(label);
    }, "open");
  };

  const showLog = useCallback(
    (kind: Log["kind"]) => {
      if (!current) return;
      void run(async () => {
        if (kind === "console") setLog({ kind, records: (await consoleOf(current)).console });
        else {
          const n = await networkOf(current);
          setLog({ kind, records: n.network, coverage: n.coverage });
        }
      });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [current],
  );

  return (
    <div className="browser-view config-view" data-testid="browser-view">
      <h1>{t("view.browser.title")}</h1>
      <FormError text={error} testId="browser-error" />
      <FormNotice text={notice} />
      <FormSection id="browser-open" title={t("browser.open")} description={t("browser.open.help")}>
        <form className="browser-open-form" onSubmit={open}>
          <Field id="browser-url" label={t("browser.address")}>
            <input
              id="browser-url"
              data-testid="browser-url"
              value={url}
              placeholder="http://127.0.0.1:5173"
              onChange={(e) => setUrl(e.target.value)}
            />
          </Field>
          {hosts.length > 0 && (
            <Field id="browser-host" label={t("browser.throughHost")}>
              <select id="browser-host" data-testid="browser-host" value={hostId} onChange={(e) => setHostId(e.target.value)}>
                <option value="">{t("browser.direct")}</option>
                {hosts.map((h) => (
                  <option key={h.id} value={h.id}>
                    {h.alias}
                  </option>
                ))}
              </select>
            </Field>
          )}
          <Button variant="primary" type="submit" disabled={busyWith("open")} data-testid="browser-open">
            {t("browser.openTab")}
          </Button>
        </form>
      </FormSection>

      <FormSection id="browser-tabs" title={t("browser.tabs")}>
        <RecordTable
          label={t("browser.tabs")}
          empty={t("browser.noTabs")}
          rows={tabs.tabs}
          rowKey={(x) => x.childLabel}
          rowTestId={(x) => `browser-tab-${x.childLabel}`}
          columns={[
            {
              key: "page",
              header: t("browser.page"),
              cell: (x) => (
                <button type="button" className="link-button" onClick={() => setSelected(x.childLabel)}>
                  {x.url || t("browser.blank")}
                  {x.childLabel === tabs.active && <span className="record-badge"> {t("browser.active")}</span>}
                  {x.pinned && <span className="record-badge"> {t("browser.pinned")}</span>}
                  {x.dormant && <span className="record-badge"> {t("browser.dormant")}</span>}
                  {x.tunnelHost && (
                    <span className="record-badge"> {t("browser.viaHost", { host: hosts.find((h) => h.id === x.tunnelHost)?.alias ?? x.tunnelHost })}</span>
                  )}
                  {x.childLabel === current && <span className="record-badge"> {t("browser.selected")}</span>}
                </button>
              ),
            },
          ]}
          actions={(x) => (
            <>
              <Button onClick={() => run(async () => (await openHostWindow(), activateTab(x.childLabel)))}>{t("browser.show")}</Button>
              <Button onClick={() => run(() => pinTab(x.childLabel, !x.pinned))}>{x.pinned ? t("browser.unpin") : t("browser.pin")}</Button>
              <Button onClick={() => run(() => tabDevtools(x.childLabel))}>{t("browser.devtools")}</Button>
              <Button onClick={() => run(() => closeTab(x.childLabel))}>{t("browser.close")}</Button>
            </>
          )}
        />
      </FormSection>

      {current && (
        <FormSection
          id="browser-log"
          title={t("browser.log")}
          description={current}
          actions={
            <>
              <Button data-testid="browser-console-refresh" onClick={() => showLog("console")}>{t("browser.console")}</Button>
              <Button data-testid="browser-network-refresh" onClick={() => showLog("network")}>{t("browser.network")}</Button>
              <Button data-testid="browser-pick-start" onClick={() => run(() => startDesignMode(current))}>{t("browser.pick")}</Button>
              <Button onClick={() => run(() => stopDesignMode(current))}>{t("browser.pickStop")}</Button>
              <select
                aria-label={t("browser.device")}
                data-testid="browser-device"
                defaultValue=""
                onChange={(e) => {
                  const device = e.target.value;
                  const page = tabs.tabs.find((x) => x.childLabel === current)?.url ?? "";
                  // The choice is remembered for the page's site, so it opens so again.
                  void run(async () => (await setDevice(current, device || "desktop"), page && setDevicePref(page, device || "desktop")));
                }}
              >
                <option value="">{t("browser.deviceDesktop")}</option>
                {presets.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.label}
                  </option>
                ))}
              </select>
            </>
          }
        >
          {log?.kind === "console" && (
            <ul className="browser-log" data-testid="browser-console">
              {log.records.length === 0 && <li className="form-help">{t("browser.logEmpty")}</li>}
              {log.records.map((r) => (
                <li key={`${r.seq}-${r.ts}`} className={`browser-log-${r.level}`}>
                  <span className="browser-log-level">{r.level}</span> {r.text}
                </li>
              ))}
            </ul>
          )}
          {log?.kind === "network" && (
            <>
              <p className="form-help">{log.coverage}</p>
              <ul className="browser-log" data-testid="browser-network">
                {log.records.length === 0 && <li className="form-help">{t("browser.logEmpty")}</li>}
                {log.records.map((r) => (
                  <li key={`${r.seq}-${r.ts}`}>
                    <span className="browser-log-level">{r.method}</span> {r.url} —{" "}
                    {r.status === undefined ? t("browser.pending") : `${r.status}${r.durationMs !== undefined ? ` · ${r.durationMs} ms` : ""}`}
                    {r.error && ` · ${r.error}`}
                  </li>
                ))}
              </ul>
            </>
          )}
        </FormSection>
      )}

      {downloads.length > 0 && (
        <FormSection id="browser-downloads" title={t("browser.downloads")}>
          <ul className="browser-log" data-testid="browser-downloads">
            {downloads.map((d) => (
              <li key={`${d.phase}-${d.label}-${d.path}-${d.url}`}>
                <span className="browser-log-level">
                  {d.phase === "started" ? t("browser.downloading") : d.success ? t("browser.downloaded") : t("browser.downloadFailed")}
                </span>{" "}
                {d.fileName} {d.path && <span className="form-help">· {d.path}</span>}
              </li>
            ))}
          </ul>
        </FormSection>
      )}
      {pick && <PickCard pick={pick} />}
      <LinkPreview />
      <Backgrounds />
    </div>
  );
}

function PickCard({ pick }: { pick: DesignPick }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [copied, setCopied] = useState(false);
  const [terminals, setTerminals] = useState<number[]>([]);
  const [target, setTarget] = useState<number | null>(null);
  const [sent, setSent] = useState<string | null>(null);
  const brief = pickBrief(pick);
  useEffect(() => {
    ptyListActive().then(
      (reply) => {
        const pids = (parseActiveList(reply) ?? []).map((x) => x.pid);
        setTerminals(pids);
        setTarget((old) => (old !== null && pids.includes(old) ? old : (pids[0] ?? null)));
      },
      () => setTerminals([]),
    );
  }, [pick]);
  // The agent in the terminal gets the description as typed text; the user
  // adds what should change and presses Enter there.
  const send = () => {
    if (target === null) return;
    ptyWrite(target, brief).then(
      () => setSent(t("browser.sentToTerminal", { pid: String(target) })),
      (e) => setSent(errorText(e)),
    );
  };
  return (
    <FormSection
      id="browser-pick"
      title={t("browser.picked")}
      description={t("browser.picked.help")}
      testId="browser-pick"
      actions={
        <>
          {terminals.length > 0 && (
            <>
              <select
                aria-label={t("browser.terminal")}
                data-testid="browser-pick-terminal"
                value={target ?? ""}
                onChange={(e) => setTarget(Number(e.target.value))}
              >
                {terminals.map((pid) => (
                  <option key={pid} value={pid}>
                    {t("browser.terminalN", { pid: String(pid) })}
                  </option>
                ))}
              </select>
              <Button data-testid="browser-pick-send" onClick={send}>
                {t("browser.sendToTerminal")}
              </Button>
            </>
          )}
          <Button
            variant="primary"
            data-testid="browser-pick-copy"
            onClick={() => void navigator.clipboard.writeText(brief).then(() => setCopied(true), () => setCopied(false))}
          >
            {copied ? t("browser.copied") : t("browser.copyForAgent")}
          </Button>
        </>
      }
    >
      <FormNotice text={sent} />
      <p>
        <code data-testid="browser-pick-selector">{pick.selector}</code> · {pick.chain.segs.join(" › ")} · {pick.rect.w}×{pick.rect.h}
      </p>
      <textarea className="browser-pick-brief" readOnly value={brief} rows={8} data-testid="browser-pick-brief" />
    </FormSection>
  );
}

function LinkPreview() {
  const { t } = useI18n();
  const [url, setUrl] = useState("");
  const [preview, setPreview] = useState<UrlPreview | null>(null);
  const [shot, setShot] = useState<string | null>(null);
  const { busy: shooting, error, run, read, setError } = useGuardedRun();
  const ask = (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setPreview(null);
    void read(async () => setPreview(await fetchUrlPreview(url)));
  };
  return (
    <FormSection id="browser-preview" title={t("browser.linkPreview")} description={t("browser.linkPreview.help")}>
      <form className="browser-open-form" onSubmit={ask}>
        <Field id="browser-preview-url" label={t("browser.address")} error={error}>
          <input id="browser-preview-url" data-testid="browser-preview-url" value={url} onChange={(e) => setUrl(e.target.value)} />
        </Field>
        <Button type="submit" data-testid="browser-preview-fetch">{t("browser.previewFetch")}</Button>
        <Button
          data-testid="browser-preview-shot-take"
          disabled={shooting}
          onClick={() => void run(async () => setShot(await captureUrlScreenshot(url.trim())))}
        >
          {shooting ? t("browser.pictureTaking") : t("browser.picture")}
        </Button>
        <Button
          data-testid="browser-preview-window"
          onClick={() => void read(() => openPreviewWindow(url.trim()))}
        >
          {t("browser.previewWindow")}
        </Button>
      </form>
      {preview && (
        <article className="browser-preview-card" data-testid="browser-preview-card">
          {preview.image && <img src={preview.image} alt="" />}
          <div>
            <strong data-testid="browser-preview-title">{preview.title ?? preview.url}</strong>
            {preview.siteName && <span className="form-help"> · {preview.siteName}</span>}
            {preview.description && <p>{preview.description}</p>}
            <p className="form-help">{preview.url}</p>
          </div>
        </article>
      )}
      {shot && <img className="browser-background-shown" data-testid="browser-preview-shot" src={shot} alt={url} />}
    </FormSection>
  );
}

function Backgrounds() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [list, setList] = useState<string[]>([]);
  const [shown, setShown] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const refresh = useCallback(() => {
    listBackgrounds().then(setList, (e) => setError(errorText(e)));
  }, [errorText]);
  useEffect(() => refresh(), [refresh]);
  const act = (work: () => Promise<unknown>) => {
    setError(null);
    work().then(refresh, (e) => setError(errorText(e)));
  };
  return (
    <FormSection
      id="browser-backgrounds"
      title={t("browser.backgrounds")}
      description={t("browser.backgrounds.help")}
      actions={<Button onClick={() => act(clearBackgrounds)}>{t("browser.backgrounds.clear")}</Button>}
    >
      <FormError text={error} />
      <div className="browser-presets">
        {BACKGROUND_PRESETS.map((id) => (
          <Button key={id} data-testid={`browser-preset-${id}`} onClick={() => act(() => applyBackgroundPreset(id))}>
            {id}
          </Button>
        ))}
      </div>
      <ul className="browser-backgrounds">
        {list.map((p) => (
          <li key={p}>
            <button type="button" className="link-button" onClick={() => readBackground(p).then(setShown, (e) => setError(errorText(e)))}>
              {p.split("/").pop()}
            </button>
            <Button onClick={() => act(() => deleteBackground(p))}>{t("browser.close")}</Button>
          </li>
        ))}
      </ul>
      {shown && <img className="browser-background-shown" src={shown} alt="" />}
    </FormSection>
  );
}
