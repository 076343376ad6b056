import { useCallback, useEffect, useState } from "react";
import { memoryInfo, reclaimCandidates, type MemoryInfo, type ReclaimCandidates } from "./api";
import { Button, Field, FormError, FormSection, RecordTable } from "../components/form";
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
    <div className="memory-view config-view" data-testid="memory-view">
      <h1>{t("view.memory.title")}</h1>
      <FormError text={error} />
      {info && (
        <FormSection id="memory-figures" title={t("memory.figures")}>
          <meter min={0} max={100} value={info.usage_percent} aria-label={t("memory.usage")} />
          <p data-testid="memory-usage">
            {t("memory.usageLine", {
              used: format.size(used),
              total: format.size(info.total_memory),
              percent: info.usage_percent.toFixed(1),
              available: format.size(info.available_memory),
            })}
          </p>
        </FormSection>
      )}
      <FormSection
        id="memory-candidates"
        title={t("memory.candidates")}
        description={t("memory.explain")}
        actions={<Button onClick={refresh}>{t("memory.refresh")}</Button>}
      >
        <Field id="memory-min" label={t("memory.threshold")} help={t("memory.threshold.help")}>
          <input
            id="memory-min"
            type="number"
            min={0}
            value={minMb}
            onChange={(e) => setMinMb(Math.max(0, Number(e.target.value) || 0))}
          />
        </Field>
        {candidates && (
          <>
            <p data-testid="memory-own" className="form-help">
              {t("memory.own", { mb: String(candidates.ownCommitMb), count: String(candidates.ownProcessCount) })}
            </p>
            <RecordTable
              label={t("memory.candidates")}
              empty={t("memory.none", { mb: String(minMb) })}
              rows={candidates.groups}
              rowKey={(g) => g.name + g.pids[0]}
              columns={[
                {
                  key: "name",
                  header: t("memory.app"),
                  cell: (g: ReclaimCandidates["groups"][number]) => (
                    <>
                      {g.name}
                      {g.risky && <span className="record-badge"> {t("memory.risky")}</span>}
                    </>
                  ),
                },
                { key: "count", header: t("memory.processes"), cell: (g: ReclaimCandidates["groups"][number]) => g.count },
                { key: "memory", header: t("memory.memory"), cell: (g: ReclaimCandidates["groups"][number]) => format.size(g.commitMb * MIB) },
              ]}
            />
          </>
        )}
      </FormSection>
    </div>
  );
}
