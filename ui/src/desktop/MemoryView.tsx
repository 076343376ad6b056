import { useCallback, useEffect, useState } from "react";
import { memoryInfo, reclaimCandidates, type MemoryInfo, type ReclaimCandidates } from "../api/desktop";
import { useErrorText } from "../errors/errorText";
import { useFormat } from "../format";
import { useI18n } from "../i18n";

const MIB = 1024 * 1024;

/** The machine's memory and the applications that hold the most of it. */
export function MemoryView() {
  const { t } = useI18n();
  const format = useFormat();
  const errorText = useErrorText();
  const [info, setInfo] = useState<MemoryInfo | null>(null);
  const [candidates, setCandidates] = useState<ReclaimCandidates | null>(null);
  const [minMb, setMinMb] = useState(200);
  const [error, setError] = useState<string | null>(null);
  const refresh = useCallback(() => {
    setError(null);
    memoryInfo()
      .then(setInfo)
      .catch((e) => setError(errorText(e)));
    reclaimCandidates(minMb)
      .then(setCandidates)
      .catch((e) => setError(errorText(e)));
  }, [errorText, minMb]);
  useEffect(() => refresh(), [refresh]);

  const used = info ? info.total_memory - info.available_memory : 0;
  return (
    <div className="memory-view" data-testid="memory-view">
      <h1>{t("view.memory.title")}</h1>
      {error && <p role="alert">{error}</p>}
      {info && (
        <section aria-labelledby="memory-figures">
          <h2 id="memory-figures">{t("memory.figures")}</h2>
          <meter min={0} max={100} value={info.usage_percent} aria-label={t("memory.usage")} />
          <p data-testid="memory-usage">
            {t("memory.usageLine", {
              used: format.size(used),
              total: format.size(info.total_memory),
              percent: info.usage_percent.toFixed(1),
              available: format.size(info.available_memory),
            })}
          </p>
        </section>
      )}
      <section aria-labelledby="memory-candidates">
        <h2 id="memory-candidates">{t("memory.candidates")}</h2>
        <div className="field">
          <label htmlFor="memory-min">{t("memory.threshold")}</label>
          <input
            id="memory-min"
            type="number"
            min={0}
            value={minMb}
            onChange={(e) => setMinMb(Math.max(0, Number(e.target.value) || 0))}
          />
          <button type="button" onClick={refresh}>
            {t("memory.refresh")}
          </button>
        </div>
        {candidates && (
          <>
            <p data-testid="memory-own">
              {t("memory.own", { mb: String(candidates.ownCommitMb), count: String(candidates.ownProcessCount) })}
            </p>
            {candidates.groups.length === 0 && <p className="empty">{t("memory.none", { mb: String(minMb) })}</p>}
            <table>
              <thead>
                <tr>
                  <th>{t("memory.app")}</th>
                  <th>{t("memory.processes")}</th>
                  <th>{t("memory.memory")}</th>
                </tr>
              </thead>
              <tbody>
                {candidates.groups.map((g) => (
                  <tr key={g.name + g.pids[0]}>
                    <td>
                      {g.name}
                      {g.risky && <span className="badge"> {t("memory.risky")}</span>}
                    </td>
                    <td>{g.count}</td>
                    <td>{format.size(g.commitMb * MIB)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
      </section>
    </div>
  );
}
