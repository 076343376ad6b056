// A chart.js chart drawn in the colours of the current theme, redrawn when
// the theme or the data changes.
import {
  ArcElement,
  BarController,
  BarElement,
  CategoryScale,
  Chart,
  DoughnutController,
  Legend,
  LinearScale,
  LineController,
  LineElement,
  PointElement,
  Tooltip,
  type ChartConfiguration,
} from "chart.js";
import { useEffect, useRef, useState } from "react";

Chart.register(BarController, BarElement, LineController, LineElement, PointElement, DoughnutController, ArcElement, CategoryScale, LinearScale, Tooltip, Legend);

export interface ThemeColors {
  fg: string;
  muted: string;
  border: string;
  accent: string;
  series: string[];
}

function cssVar(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

/** The theme's colours as the style sheet sets them now. */
export function themeColors(): ThemeColors {
  const accent = cssVar("--color-accent", "#6e8bff");
  return {
    fg: cssVar("--color-fg", "#e6e6ea"),
    muted: cssVar("--color-fg-muted", "#9a9aa4"),
    border: cssVar("--color-border", "#3a3a41"),
    accent,
    series: [accent, cssVar("--color-focus", "#8fa6ff"), cssVar("--color-danger", "#ef5350"), "#4caf50", "#ffb300", "#26c6da", "#ab47bc", "#8d6e63"],
  };
}

/** Counts theme switches, so charts pick their colours up again. */
function useThemeVersion(): number {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const observer = new MutationObserver(() => setVersion((v) => v + 1));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => observer.disconnect();
  }, []);
  return version;
}

export function ChartCanvas({ build, label, testId }: { build: (c: ThemeColors) => ChartConfiguration; label: string; testId?: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const theme = useThemeVersion();
  useEffect(() => {
    const el = canvas.current;
    // No drawing surface (a test page without canvas): the figures stay in the tables.
    if (!el || !el.getContext?.("2d")) return;
    const colors = themeColors();
    Chart.defaults.color = colors.muted;
    Chart.defaults.borderColor = colors.border;
    const chart = new Chart(el, build(colors));
    return () => chart.destroy();
  }, [build, theme]);
  return (
    <div className="usage-chart">
      <canvas ref={canvas} role="img" aria-label={label} data-testid={testId} />
    </div>
  );
}
