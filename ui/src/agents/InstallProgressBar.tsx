import { useI18n } from "../i18n";

/**
 * The bar of an install, here and on a host: `progress` (0 to 1) is what
 * `advanceProgress` made of the install's stages; a failed install keeps its
 * bar, marked as failed.
 */
export function InstallProgressBar({ progress, failed, testId }: { progress: number; failed: boolean; testId: string }) {
  const { t } = useI18n();
  const pct = Math.round(progress * 100);
  return (
    <div
      role="progressbar"
      aria-label={t("agents.installProgress")}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={pct}
      className={`progress${failed ? " failed" : ""}`}
      data-testid={testId}
    >
      <div className="progress-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}
