import { useEffect, useState } from "react";
import type { AccountUsageRead, RateLimitSnapshot, ThreadTokenUsage } from "./api";
import { useI18n } from "../i18n";
import { contextMeter, levelKey, rateMeters, resetText, tokenCount, windowLabel, type Meter } from "./usage";

/** The current time, moved on each minute so reset times count down. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 60000);
    return () => clearInterval(id);
  }, []);
  return now;
}

function MeterRow({ meter, label, detail }: { meter: Meter; label: string; detail: string | null }) {
  const { t } = useI18n();
  const used = Math.round(meter.usedPercent);
  return (
    <div className="codex-meter" data-level={meter.level} data-testid={`codex-meter-${meter.id}`}>
      <div className="codex-meter-head">
        <span>{label}</span>
        <span>{t("codex.usage.used", { n: used })}</span>
      </div>
      <div
        className="codex-meter-bar"
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={used}
        aria-valuetext={`${t("codex.usage.used", { n: used })}, ${t(levelKey[meter.level])}`}
      >
        <div className="codex-meter-fill" style={{ width: `${meter.usedPercent}%` }} />
      </div>
      {detail && <div className="codex-meter-detail">{detail}</div>}
    </div>
  );
}

interface Props {
  rateLimits: RateLimitSnapshot | null;
  tokenUsage: ThreadTokenUsage | null;
  usage: AccountUsageRead | null;
  unavailable: string | null;
}

/** Rate-limit windows, the thread's context and the account's token totals. */
export function UsageMeters({ rateLimits, tokenUsage, usage, unavailable }: Props) {
  const { t, language } = useI18n();
  const now = useMinuteClock();
  const meters = rateMeters(rateLimits, now);
  const context = contextMeter(tokenUsage);
  const detailOf = (m: Meter) =>
    m.expired ? t("codex.usage.expired") : m.resetsAt !== null ? resetText(m.resetsAt, now, t, language) : null;
  return (
    <section className="codex-usage" aria-label={t("codex.usage.title")}>
      <h3>{t("codex.usage.title")}</h3>
      {meters.map((m) => (
        <MeterRow key={m.id} meter={m} label={windowLabel(m.windowMins, t)} detail={detailOf(m)} />
      ))}
      {meters.length === 0 && <p className="empty">{unavailable ?? t("codex.usage.noLimits")}</p>}
      {rateLimits?.credits && !rateLimits.credits.unlimited && rateLimits.credits.balance !== null && (
        <p>{t("codex.usage.credits", { n: rateLimits.credits.balance })}</p>
      )}
      {context && tokenUsage && (
        <MeterRow
          meter={context}
          label={t("codex.usage.context")}
          detail={t("codex.usage.contextDetail", {
            used: tokenCount(tokenUsage.last.totalTokens, language),
            size: tokenCount(tokenUsage.modelContextWindow, language),
          })}
        />
      )}
      {tokenUsage && <p>{t("codex.usage.threadTokens", { n: tokenCount(tokenUsage.total.totalTokens, language) })}</p>}
      {usage && usage.summary.lifetimeTokens !== null && (
        <p>{t("codex.usage.lifetime", { n: tokenCount(usage.summary.lifetimeTokens, language) })}</p>
      )}
    </section>
  );
}
