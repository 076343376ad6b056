import { useCallback, useEffect, useState } from "react";
import {
  getDefaultResumePrompt,
  getRotationConfig,
  listProfilesInWorkspace,
  listRotationLog,
  listRotationMeta,
  markProfileAvailable,
  setRotationConfig,
  setRotationOrder,
  type ApiProfile,
  type RotationConfig,
  type RotationLogEntry,
  type RotationProfileMeta,
} from "../api/apiProfiles";
import { Field } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { HEALTH_KEYS, clampRotation, orderEntries, profileLabel } from "./accountsLogic";
import { moveItem } from "./logic";

const TOOL = "claude-code";

/** Rotation of Claude Code's profiles: the settings, the order and health of each profile, the log. */
export function RotationPanel() {
  const { t } = useI18n();
  const [config, setConfig] = useState<RotationConfig | null>(null);
  const [meta, setMeta] = useState<RotationProfileMeta[]>([]);
  const [profiles, setProfiles] = useState<ApiProfile[]>([]);
  const [log, setLog] = useState<RotationLogEntry[]>([]);
  const [defaultPrompt, setDefaultPrompt] = useState("");
  const { error, run, read } = useGuardedRun();
  const [saved, setSaved] = useState(false);

  const reload = useCallback(
    () =>
      read(async () => {
        setConfig(await getRotationConfig(TOOL));
        setMeta(await listRotationMeta(TOOL));
        setProfiles(await listProfilesInWorkspace(TOOL));
        setLog(await listRotationLog(TOOL));
        setDefaultPrompt(await getDefaultResumePrompt());
      }),
    [read],
  );
  useEffect(() => {
    void reload();
  }, [reload]);

  const act = (work: () => Promise<unknown>) =>
    run(async () => {
      await work();
      await reload();
    });
  const saveOrder = (next: RotationProfileMeta[]) => act(() => setRotationOrder(orderEntries(next)));

  if (!config) return error ? <p role="alert" className="error">{error}</p> : <p>{t("view.loading")}</p>;
  const set = <K extends keyof RotationConfig>(k: K, v: RotationConfig[K]) => {
    setSaved(false);
    setConfig({ ...config, [k]: v });
  };

  return (
    <div className="rotation-panel" data-testid="rotation-panel">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const c = clampRotation(config);
          void act(async () => {
            await setRotationConfig(c);
            setSaved(true);
          });
        }}
      >
        <h2>{t("rotation.heading")}</h2>
        <Field id="rotation-enabled" label={t("rotation.enabled")} inline>
          <input id="rotation-enabled" type="checkbox" checked={config.enabled} onChange={(e) => set("enabled", e.target.checked)} />
        </Field>
        <Field id="rotation-max-per-hour" label={t("rotation.maxPerHour")}>
          <input id="rotation-max-per-hour" type="number" value={config.max_switches_per_hour}
            onChange={(e) => set("max_switches_per_hour", Number(e.target.value))} />
        </Field>
        <Field id="rotation-preflight" label={t("rotation.preflight")} inline>
          <input id="rotation-preflight" type="checkbox" checked={config.preflight_check} onChange={(e) => set("preflight_check", e.target.checked)} />
        </Field>
        <Field id="rotation-proactive" label={t("rotation.proactive")} inline>
          <input id="rotation-proactive" type="checkbox" checked={config.proactive_enabled} onChange={(e) => set("proactive_enabled", e.target.checked)} />
        </Field>
        <Field id="rotation-threshold" label={t("rotation.threshold")}>
          <input id="rotation-threshold" type="number" value={config.proactive_threshold}
            onChange={(e) => set("proactive_threshold", Number(e.target.value))} disabled={!config.proactive_enabled} />
        </Field>
        <Field id="rotation-resume-prompt" label={t("rotation.resumePrompt")}>
          <textarea id="rotation-resume-prompt" value={config.resume_prompt} placeholder={defaultPrompt} onChange={(e) => set("resume_prompt", e.target.value)} />
        </Field>
        <div className="dialog-actions">
          <button type="submit">{t("profiles.save")}</button>
          {saved && <span className="muted">{t("rotation.saved")}</span>}
        </div>
      </form>
      {error && <p role="alert" className="error">{error}</p>}
      <h3>{t("rotation.order")}</h3>
      {meta.length === 0 && <p className="empty">{t("rotation.noProfiles")}</p>}
      <ol className="profile-rows" aria-label={t("rotation.order")}>
        {meta.map((m, i) => (
          <li key={m.profile_id} className="profile-row" data-testid="rotation-row" tabIndex={0}
            onKeyDown={(e) => {
              if (e.altKey && e.key === "ArrowUp") void saveOrder(moveItem(meta, i, i - 1));
              if (e.altKey && e.key === "ArrowDown") void saveOrder(moveItem(meta, i, i + 1));
            }}>
            <label>
              <input type="checkbox" checked={m.rotation_enrolled} aria-label={t("rotation.enrolled")}
                onChange={(e) => void saveOrder(meta.map((x) => (x.profile_id === m.profile_id ? { ...x, rotation_enrolled: e.target.checked } : x)))} />
              <strong>{profileLabel(m.profile_id, profiles)}</strong>
            </label>
            <span className={`badge health-${m.state}`}>{HEALTH_KEYS[m.state] ? t(HEALTH_KEYS[m.state]!) : m.state}</span>
            {m.state === "cooling" && m.cooled_until && <span className="muted">{t("rotation.until", { time: m.cooled_until })}</span>}
            {m.last_error && <span className="muted" title={m.last_error}>{m.last_error}</span>}
            <button onClick={() => void saveOrder(moveItem(meta, i, i - 1))} disabled={i === 0} aria-label={t("rotation.up")}>↑</button>
            <button onClick={() => void saveOrder(moveItem(meta, i, i + 1))} disabled={i === meta.length - 1} aria-label={t("rotation.down")}>↓</button>
            {m.state !== "available" && (
              <button onClick={() => void act(() => markProfileAvailable(m.profile_id))}>{t("rotation.markAvailable")}</button>
            )}
          </li>
        ))}
      </ol>
      <h3>{t("rotation.log")}</h3>
      {log.length === 0 ? (
        <p className="empty">{t("rotation.logEmpty")}</p>
      ) : (
        <table className="rotation-log" data-testid="rotation-log">
          <thead>
            <tr>
              <th>{t("rotation.log.time")}</th>
              <th>{t("rotation.log.from")}</th>
              <th>{t("rotation.log.to")}</th>
              <th>{t("rotation.log.trigger")}</th>
              <th>{t("rotation.log.outcome")}</th>
            </tr>
          </thead>
          <tbody>
            {log.map((e) => (
              <tr key={e.id}>
                <td>{e.created_at}</td>
                <td>{profileLabel(e.from_profile, profiles)}</td>
                <td>{profileLabel(e.to_profile, profiles)}</td>
                <td>{e.trigger}</td>
                <td title={e.detail ?? undefined}>{e.outcome}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
