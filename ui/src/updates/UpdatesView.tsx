import { useCallback, useEffect, useState } from "react";
import {
  cancelDownload,
  checkForUpdate,
  downloadState,
  installUpdate,
  onDownloadProgress,
  pauseDownload,
  probeUpdateSources,
  restartApp,
  resumeDownload,
  startDownload,
  updateSources,
  type DlSnapshot,
  type FoundUpdate,
  type SourceProbe,
  type UpdateSource,
} from "./api";
import { useGuardedRun } from "../errors/errorText";
import { useFormat } from "../format";
import { useI18n } from "../i18n";
import { FormSection } from "../components/form";
import { APP_VERSION } from "../version";
import { lastCheckTime, lastFoundUpdate, onUpdateFound, publishFoundUpdate } from "./autoCheck";
import "./updates.css";

/** The program's own updates: check the feeds, download with pause and resume, install the checked package. */
export function UpdatesView() {
  const { t } = useI18n();
  const format = useFormat();
  // What the background checks found already shows when the view opens.
  const [found, setFound] = useState<FoundUpdate | null | undefined>(lastFoundUpdate);
  const [sources, setSources] = useState<UpdateSource[]>([]);
  const [probes, setProbes] = useState<SourceProbe[]>([]);
  const [snap, setSnap] = useState<DlSnapshot | null>(null);
  // A check goes on when the person leaves the view: that it runs, and why it
  // failed, are kept for the view's return (what it found is published).
  const { busy, error, run, read } = useGuardedRun("updates");
  const [installed, setInstalled] = useState(false);
  const [checkedAt, setCheckedAt] = useState(lastCheckTime);

  useEffect(() => {
    downloadState().then(setSnap).catch(() => undefined);
    return onDownloadProgress(setSnap);
  }, []);

  const show = useCallback(async (f: FoundUpdate | null) => {
    setFound(f);
    setCheckedAt(lastCheckTime());
    setProbes([]);
    if (!f) {
      setSources([]);
      return;
    }
    setSources(await updateSources(f.rid));
    probeUpdateSources(f.rid).then(setProbes).catch(() => undefined);
  }, []);

  useEffect(() => {
    const f = lastFoundUpdate();
    if (f) void read(() => show(f));
    return onUpdateFound((next) => void read(() => show(next)));
  }, [show, read]);

  const check = () =>
    run(async () => {
      setInstalled(false);
      publishFoundUpdate(await checkForUpdate());
    });

  const probeOf = (index: number) => probes.find((p) => p.index === index);
  const status = snap?.status ?? "idle";
  const rid = found?.rid;

  return (
    <div className="updates-view" data-testid="updates-view">
      <h1>{t("view.updates.title")}</h1>
      <FormSection
        id="updates-program"
        title={t("updates.program")}
        actions={
          <button type="button" className="primary" disabled={busy} onClick={check} data-testid="updates-check">
            {busy ? t("updates.checking") : t("updates.check")}
          </button>
        }
      >
        <dl className="updates-facts">
          <dt>{t("updates.current")}</dt>
          <dd data-testid="updates-current">{found?.currentVersion ?? APP_VERSION}</dd>
          <dt>{t("updates.lastCheck")}</dt>
          <dd data-testid="updates-last-check">
            {checkedAt ? (
              <time dateTime={checkedAt.toISOString()} title={format.dateTime(checkedAt) ?? undefined}>
                {format.age(checkedAt) ?? format.dateTime(checkedAt)}
              </time>
            ) : (
              t("updates.neverChecked")
            )}
          </dd>
        </dl>
      </FormSection>
      {error && <p role="alert" className="form-error pre-wrap">{error}</p>}
      {found === null && <p data-testid="updates-none">{t("updates.none")}</p>}
      {found && (
        <section>
          <p data-testid="updates-found">{t("updates.found", { version: found.version, current: found.currentVersion })}</p>
          {found.notes && <p>{found.notes}</p>}
          <ul data-testid="updates-sources">
            {sources.map((s) => {
              const probe = probeOf(s.index);
              return (
                <li key={s.index}>
                  <button
                    type="button"
                    disabled={busy || probe?.available === false}
                    title={probe?.reason ?? s.url}
                    onClick={() => run(async () => setSnap(await startDownload(found.rid, s.index)))}
                  >
                    {t("updates.downloadFrom", { label: s.label })}
                  </button>
                  {probe?.available === false && <span> {t("updates.unavailable")}</span>}
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {snap && status !== "idle" && (
        <section data-testid="updates-progress">
          <p>
            {t(`updates.status.${status}` as "updates.status.idle")}
            {" · "}
            {snap.total !== null
              ? `${format.size(snap.downloaded)} / ${format.size(snap.total)}`
              : format.size(snap.downloaded)}
            {status === "downloading" && ` · ${format.size(snap.speed)}/s`}
            {snap.sourceLabel && ` · ${snap.sourceLabel}`}
          </p>
          {snap.total !== null && snap.total > 0 && <progress max={snap.total} value={snap.downloaded} />}
          {snap.error && <p role="alert">{snap.error}</p>}
          {status === "downloading" && (
            <button type="button" onClick={() => run(async () => setSnap(await pauseDownload()))}>
              {t("updates.pause")}
            </button>
          )}
          {status === "paused" && rid !== undefined && (
            <button type="button" disabled={busy} onClick={() => run(async () => setSnap(await resumeDownload(rid)))}>
              {t("updates.resume")}
            </button>
          )}
          {(status === "downloading" || status === "paused" || status === "failed") && (
            <button type="button" disabled={busy} onClick={() => run(async () => setSnap(await cancelDownload()))}>
              {t("updates.cancel")}
            </button>
          )}
          {status === "done" && rid !== undefined && !installed && (
            <button
              type="button"
              disabled={busy}
              data-testid="updates-install"
              onClick={() =>
                run(async () => {
                  await installUpdate(rid);
                  setInstalled(true);
                })
              }
            >
              {t("updates.install")}
            </button>
          )}
          {installed && (
            <button type="button" onClick={() => run(async () => void (await restartApp()))}>
              {t("updates.restart")}
            </button>
          )}
        </section>
      )}
    </div>
  );
}
