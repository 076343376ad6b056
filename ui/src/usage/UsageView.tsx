// The Usage view: what Claude Code and Codex used and cost, by day, model and
// project; the activity heat map with the dashboard counters; the running
// sessions' live usage; and the Markdown report with copy and save.
import type { ChartConfiguration } from "chart.js";
import { useCallback, useEffect, useMemo, useState } from "react";
import { pickSavePath } from "../api/system";
import { listProviderSessions } from "../api/agents";
import { listChatStatuses, type ChatStatus } from "../api/claudeChat";
import { listSessions } from "../api/sessions";
import {
  generateReport,
  getActivityHeatmap,
  getDashboardStats,
  getLiveSessionUsage,
  getTokenStats,
  previewReport,
  type ActivityDay,
  type DashboardStats,
  type LiveSessionUsage,
  type StatsAgent,
  type TokenStatsOverview,
} from "../api/usage";
import { useErrorText, useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Markdown } from "../sessions/Markdown";
import { Field } from "../components/form";
import { VirtualList } from "../components/VirtualList";
import { useOptionalTerminalStore } from "../terminals/TerminalsContext";
import type { TerminalStore } from "../terminals/store";
import { ChartCanvas, type ThemeColors } from "./Chart";
import { axisMoney, compactTokens, contextShare, defaultPeriod, heatmapWeeks, money, monthStarts, projectName } from "./logic";

const localeOf = (language: string) => (language === "en" ? "en-US" : "zh-CN");
/** Monday to Sunday, short, in the interface's language. */
const weekdayNames = (language: string) =>
  // 2024-01-01 was a Monday.
  Array.from({ length: 7 }, (_, i) => new Date(2024, 0, 1 + i).toLocaleDateString(localeOf(language), { weekday: "short" }));
const monthName = (month: number, language: string) => new Date(2024, month, 1).toLocaleDateString(localeOf(language), { month: "short" });
import "./usage.css";

const HEATMAP_DAYS = 180;
const LIVE_REFRESH_MS = 10000;
const AGENTS: StatsAgent[] = ["claude-code", "codex"];

export function UsageView() {
  const { t } = useI18n();
  const [agent, setAgent] = useState<StatsAgent>("claude-code");
  const [stats, setStats] = useState<Partial<Record<StatsAgent, TokenStatsOverview>>>({});
  const { busy: counting, error: statsError, run } = useGuardedRun();
  // The sessions with a live process, as the running list counts them.
  const [running, setRunning] = useState<number | null>(null);

  const load = useCallback(
    (which: StatsAgent, force: boolean) => {
      void run(async () => {
        const o = await getTokenStats(which, force);
        setStats((s) => ({ ...s, [which]: o }));
      });
    },
    [run],
  );
  useEffect(() => load(agent, false), [agent, load]);

  const overview = stats[agent];
  return (
    <div className="usage-view" data-testid="usage-view">
      <header className="usage-head">
        <h1>{t("view.usage.title")}</h1>
        <div role="radiogroup" aria-label={t("usage.agentPicker")} className="usage-agents">
          {AGENTS.map((a) => (
            <button key={a} type="button" role="radio" aria-checked={agent === a} className={agent === a ? "active" : ""} onClick={() => setAgent(a)}>
              {t(`usage.agent.${a}`)}
            </button>
          ))}
        </div>
        <button type="button" onClick={() => load(agent, true)} disabled={counting}>
          {counting ? t("usage.refreshing") : t("usage.refresh")}
        </button>
      </header>
      {statsError && <p role="alert">{statsError}</p>}
      {!overview && !statsError && <p className="hint">{t("usage.loading")}</p>}
      {overview && <StatsPanel agent={agent} overview={overview} />}
      <ActivityPanel running={running} />
      <LivePanel onCount={setRunning} />
      <ReportPanel />
    </div>
  );
}

function StatsPanel({ agent, overview: o }: { agent: StatsAgent; overview: TokenStatsOverview }) {
  const { t } = useI18n();
  if (o.total_sessions === 0 && o.monthly_stats.length === 0)
    return (
      <p className="empty" data-testid="usage-empty">
        {t("usage.empty", { agent: t(`usage.agent.${agent}`) })}
      </p>
    );
  // The totals come from two sources: cost and tokens from the months kept in
  // the database (they stay after a transcript is deleted), sessions and
  // messages from the transcripts on disk. Each card says which it counts.
  const cards: [string, string, "kept" | "disk"][] = [
    [t("usage.card.cost"), money(o.total_cost_usd), "kept"],
    [t("usage.card.input"), compactTokens(o.total_input_tokens), "kept"],
    [t("usage.card.output"), compactTokens(o.total_output_tokens), "kept"],
    [t("usage.card.cacheWrite"), compactTokens(o.total_cache_creation_tokens), "kept"],
    [t("usage.card.cacheRead"), compactTokens(o.total_cache_read_tokens), "kept"],
    [t("usage.card.sessions"), String(o.total_sessions), "disk"],
    [t("usage.card.messages"), String(o.total_messages), "disk"],
  ];
  return (
    <section aria-label={t(`usage.agent.${agent}`)} data-testid="usage-stats">
      <dl className="usage-cards">
        {cards.map(([label, value, source]) => (
          <div key={label} className="usage-card" data-source={source} title={t(`usage.source.${source}`)}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <p className="hint" data-testid="usage-sources">
        {t("usage.sources")}
      </p>
      {agent === "codex" && <p className="hint">{t("usage.estimate")}</p>}
      <Charts overview={o} />
      <div className="usage-tables">
        <section aria-labelledby="usage-months">
          <h2 id="usage-months">{t("usage.months.title")}</h2>
          <table data-testid="usage-months">
            <thead>
              <tr>
                <th>{t("usage.months.month")}</th>
                <th>{t("usage.months.input")}</th>
                <th>{t("usage.months.output")}</th>
                <th>{t("usage.months.cost")}</th>
              </tr>
            </thead>
            <tbody>
              {[...o.monthly_stats].reverse().map((m) => (
                <tr key={m.month}>
                  <td>{m.month}</td>
                  <td>{compactTokens(m.input_tokens)}</td>
                  <td>{compactTokens(m.output_tokens)}</td>
                  <td>{money(m.cost_usd)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p className="hint">{t("usage.months.hint")}</p>
        </section>
        <section aria-labelledby="usage-sessions">
          <h2 id="usage-sessions">{t("usage.sessions.title")}</h2>
          <table data-testid="usage-sessions">
            <thead>
              <tr>
                <th>{t("usage.sessions.session")}</th>
                <th>{t("usage.sessions.project")}</th>
                <th>{t("usage.sessions.model")}</th>
                <th>{t("usage.sessions.messages")}</th>
                <th>{t("usage.sessions.cost")}</th>
              </tr>
            </thead>
            <tbody>
              {o.session_stats.slice(0, 10).map((s) => (
                <tr key={s.session_id + s.project}>
                  {/* Named as the agent's listing names the conversation; its id where it has no title. */}
                  <td title={s.session_id}>{s.title || s.session_id.slice(0, 8)}</td>
                  <td title={s.project} className="usage-path">
                    {s.project}
                  </td>
                  <td>{s.model}</td>
                  <td>{s.message_count}</td>
                  <td>{money(s.total_cost_usd)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      </div>
    </section>
  );
}

function Charts({ overview: o }: { overview: TokenStatsOverview }) {
  const { t } = useI18n();
  const costLabel = t("usage.chart.cost");
  const tokensLabel = t("usage.chart.tokens");
  const daily = useCallback(
    (c: ThemeColors): ChartConfiguration => ({
      type: "bar",
      data: {
        labels: o.daily_stats.map((d) => d.date.slice(5)),
        datasets: [
          { type: "bar", label: costLabel, data: o.daily_stats.map((d) => d.cost_usd), backgroundColor: c.accent, yAxisID: "cost" },
          {
            type: "line",
            label: tokensLabel,
            data: o.daily_stats.map((d) => d.input_tokens + d.output_tokens),
            borderColor: c.series[1],
            backgroundColor: c.series[1],
            pointRadius: 0,
            yAxisID: "tokens",
          },
        ],
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        scales: {
          cost: { position: "left", ticks: { callback: (v) => axisMoney(Number(v)) } },
          tokens: { position: "right", grid: { drawOnChartArea: false }, ticks: { callback: (v) => compactTokens(Number(v)) } },
        },
      },
    }),
    [o, costLabel, tokensLabel],
  );
  const models = useCallback(
    (c: ThemeColors): ChartConfiguration => ({
      type: "doughnut",
      data: {
        labels: o.model_stats.map((m) => m.model),
        datasets: [{ data: o.model_stats.map((m) => m.cost_usd), backgroundColor: c.series, borderColor: c.border }],
      },
      options: { responsive: true, maintainAspectRatio: false, animation: false, plugins: { legend: { position: "right", labels: { color: c.fg } } } },
    }),
    [o],
  );
  const projects = useCallback(
    (c: ThemeColors): ChartConfiguration => {
      const top = o.project_stats.slice(0, 10);
      return {
        type: "bar",
        data: { labels: top.map((p) => projectName(p.project)), datasets: [{ label: costLabel, data: top.map((p) => p.cost_usd), backgroundColor: c.series[0] }] },
        options: {
          indexAxis: "y",
          responsive: true,
          maintainAspectRatio: false,
          animation: false,
          plugins: { legend: { display: false } },
          scales: { x: { ticks: { callback: (v) => axisMoney(Number(v)) } } },
        },
      };
    },
    [o, costLabel],
  );
  return (
    <div className="usage-charts">
      <figure>
        <figcaption>{t("usage.chart.daily")}</figcaption>
        <ChartCanvas build={daily} label={t("usage.chart.daily")} testId="usage-chart-daily" />
      </figure>
      <figure>
        <figcaption>{t("usage.chart.models")}</figcaption>
        <ChartCanvas build={models} label={t("usage.chart.models")} />
        <ul className="usage-legend" data-testid="usage-models">
          {o.model_stats.map((m) => (
            <li key={m.model}>
              {m.model}: {money(m.cost_usd)}
            </li>
          ))}
        </ul>
      </figure>
      <figure>
        <figcaption>{t("usage.chart.projects")}</figcaption>
        <ChartCanvas build={projects} label={t("usage.chart.projects")} />
      </figure>
    </div>
  );
}

function ActivityPanel({ running }: { running: number | null }) {
  const { t, language } = useI18n();
  const errorText = useErrorText();
  const [dash, setDash] = useState<DashboardStats | null>(null);
  const [days, setDays] = useState<ActivityDay[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    getDashboardStats()
      .then(setDash)
      .catch((e) => setError(errorText(e)));
    getActivityHeatmap(HEATMAP_DAYS)
      .then(setDays)
      .catch((e) => setError(errorText(e)));
  }, [errorText]);
  const weeks = useMemo(() => (days ? heatmapWeeks(days, HEATMAP_DAYS, new Date()) : []), [days]);
  return (
    <section aria-labelledby="usage-activity" data-testid="usage-activity">
      <h2 id="usage-activity">{t("usage.heatmap.title")}</h2>
      {error && <p role="alert">{error}</p>}
      {dash && (
        <dl className="usage-cards small">
          {(
            [
              [t("usage.dashboard.today"), String(dash.today_sessions)],
              [t("usage.dashboard.week"), String(dash.week_sessions)],
              [t("usage.dashboard.month"), String(dash.month_sessions)],
              [t("usage.dashboard.streak"), t("usage.dashboard.streakDays", { n: dash.streak_days })],
              [t("usage.dashboard.active"), running === null ? "…" : String(running)],
            ] as const
          ).map(([label, value]) => (
            <div key={label} className="usage-card">
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
      <div className="usage-heatmap-frame">
        <div className="usage-heatmap-days" aria-hidden="true">
          {weekdayNames(language).map((name, i) => (
            <span key={i}>{i % 2 === 0 ? name : ""}</span>
          ))}
        </div>
        <div className="usage-heatmap-body">
          <div className="usage-heatmap-months" aria-hidden="true" data-testid="usage-heatmap-months">
            {monthStarts(weeks).map((month, i) => (
              <span key={i}>{month === null ? "" : monthName(month, language)}</span>
            ))}
          </div>
      <div className="usage-heatmap" role="grid" aria-label={t("usage.heatmap.title")}>
        {weeks.map((week) => (
          <div key={week[0]!.date} role="row" className="usage-heatmap-week">
            {week.map((cell) => (
              <span
                key={cell.date}
                role="gridcell"
                className={`usage-heat level-${cell.future ? "none" : cell.level}`}
                title={t("usage.heatmap.cell", { date: cell.date, count: cell.count })}
                aria-label={t("usage.heatmap.cell", { date: cell.date, count: cell.count })}
              />
            ))}
          </div>
        ))}
      </div>
        </div>
      </div>
      <p className="usage-heat-scale">
        {t("usage.heatmap.less")}
        {[0, 1, 2, 3, 4].map((l) => (
          <span key={l} className={`usage-heat level-${l}`} />
        ))}
        {t("usage.heatmap.more")}
      </p>
    </section>
  );
}

/** A session whose agent process runs now: a chat of this run, or an agent in a terminal tab. */
interface Running {
  key: string;
  title: string;
  providerId: string;
  ref: string | null;
  project: string;
}

interface LiveRow {
  running: Running;
  usage: LiveSessionUsage | null;
  error?: string;
}

const LIVE_PHASES = new Set(["starting", "ready", "responding"]);
const LIVE_ROW_HEIGHT = 44;

/**
 * The sessions with a live process: the chats whose process runs and the
 * agents whose terminal runs, each conversation once. A new conversation in a
 * terminal is the agent's newest one in that folder not already running
 * elsewhere, until the agent has named it.
 */
export async function runningSessions(terminals: TerminalStore | null): Promise<Running[]> {
  const [library, chats] = await Promise.all([listSessions(), listChatStatuses().catch((): ChatStatus[] => [])]);
  const titleOf = (ref: string | null) => (ref ? library.find((s) => s.claude_session_id === ref)?.title : undefined);
  const out: Running[] = [];
  // A conversation two processes report (a chat resumed beside its old
  // process, a tab guessed to be the chat's) is one running conversation.
  const listed = new Set<string>();
  const claim = (providerId: string, ref: string | null) => {
    if (ref === null) return true;
    const key = `${providerId}\u0000${ref}`;
    if (listed.has(key)) return false;
    listed.add(key);
    return true;
  };
  for (const c of chats) {
    if (!LIVE_PHASES.has(c.phase) || !claim("claude-code", c.claudeSessionId)) continue;
    out.push({ key: `chat:${c.sessionKey}`, title: titleOf(c.claudeSessionId) ?? projectName(c.cwd), providerId: "claude-code", ref: c.claudeSessionId, project: c.cwd });
  }
  const runs = terminals?.runningAgents() ?? [];
  for (const [i, run] of runs.entries()) {
    let ref = run.sessionRef;
    if (ref === null) {
      const newest = (await listProviderSessions(run.providerId, run.projectPath).catch(() => [])).find(
        (s) => !listed.has(`${run.providerId}\u0000${s.id}`),
      );
      ref = newest?.id ?? null;
    }
    if (!claim(run.providerId, ref)) continue;
    out.push({ key: `tab:${i}:${run.providerId}:${ref ?? ""}`, title: titleOf(ref) ?? run.title, providerId: run.providerId, ref, project: run.projectPath });
  }
  return out;
}

function LivePanel({ onCount }: { onCount(n: number | null): void }) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const terminals = useOptionalTerminalStore();
  const [rows, setRows] = useState<LiveRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let stopped = false;
    const poll = async () => {
      try {
        const running = await runningSessions(terminals);
        const next = await Promise.all(
          running.map((r) =>
            (r.ref ? getLiveSessionUsage(r.providerId, r.ref, r.project) : Promise.resolve(null))
              .then((usage): LiveRow => ({ running: r, usage }))
              .catch((e): LiveRow => ({ running: r, usage: null, error: errorText(e) })),
          ),
        );
        if (!stopped) {
          setRows(next);
          onCount(next.length);
          setError(null);
        }
      } catch (e) {
        if (!stopped) setError(errorText(e));
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), LIVE_REFRESH_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [errorText, terminals, onCount]);
  const cost = (u: LiveSessionUsage, usd: number) => (u.cost_available ? (u.cost_is_estimate ? t("usage.live.approx") : "") + money(usd) : t("usage.live.noCost"));
  const cells = ({ running, usage: u, error: e }: LiveRow) => (
    <div className="usage-live-row" role="row">
      <span role="cell" title={running.project}>
        {running.title}
        <span className="hint"> · {u?.model || running.providerId}</span>
      </span>
      {e ? (
        <span role="alert" className="usage-live-wide">
          {e}
        </span>
      ) : !u ? (
        <span role="cell" className="hint usage-live-wide">
          {t("usage.live.noData")}
        </span>
      ) : (
        <>
          <span role="cell">
            {compactTokens(u.turn_input_tokens)} / {compactTokens(u.turn_output_tokens)} · {cost(u, u.turn_cost_usd)}
          </span>
          <span role="cell">
            {compactTokens(u.session_input_tokens)} / {compactTokens(u.session_output_tokens)} · {cost(u, u.session_cost_usd)} ·{" "}
            {t("usage.live.turns", { n: u.turn_count })}
          </span>
          <span role="cell">
            {compactTokens(u.context_tokens)}
            {contextShare(u.context_tokens, u.context_window) !== null && ` (${contextShare(u.context_tokens, u.context_window)!.toFixed(0)}%)`}
          </span>
          <span role="cell">{cost(u, u.today_cost_usd)}</span>
        </>
      )}
    </div>
  );
  return (
    <section aria-labelledby="usage-live" data-testid="usage-live">
      <h2 id="usage-live">{t("usage.live.title")}</h2>
      {error && <p role="alert">{error}</p>}
      {rows && rows.length === 0 && <p className="empty">{t("usage.live.none")}</p>}
      {rows && rows.length > 0 && (
        <div role="table" aria-label={t("usage.live.title")} className="usage-live">
          <div className="usage-live-row usage-live-head" role="row">
            <span role="columnheader">{t("usage.live.session")}</span>
            <span role="columnheader">{t("usage.live.lastTurn")}</span>
            <span role="columnheader">{t("usage.live.total")}</span>
            <span role="columnheader">{t("usage.live.context")}</span>
            <span role="columnheader">{t("usage.live.today")}</span>
          </div>
          <VirtualList
            items={rows}
            rowHeight={LIVE_ROW_HEIGHT}
            height={Math.min(rows.length, 8) * LIVE_ROW_HEIGHT}
            render={cells}
            itemKey={(r) => r.running.key}
            label={t("usage.live.title")}
            testId="usage-live-rows"
          />
        </div>
      )}
    </section>
  );
}

function ReportPanel() {
  const { t } = useI18n();
  const [period, setPeriod] = useState(() => defaultPeriod(new Date()));
  const [text, setText] = useState<string | null>(null);
  const { busy, error, run, read, setError } = useGuardedRun();
  const [status, setStatus] = useState<string | null>(null);

  const preview = () => {
    setStatus(null);
    void run(async () => setText(await previewReport(period.start, period.end)));
  };
  const copy = async () => {
    if (text === null) return;
    try {
      await navigator.clipboard.writeText(text);
      setStatus(t("usage.report.copied"));
    } catch {
      setStatus(t("usage.report.copyFailed"));
    }
  };
  // The view is busy while the report is written, not while the person picks where.
  const save = async () => {
    setError(null);
    setStatus(null);
    const path = await read(() => pickSavePath(`${t("usage.report.fileName")}-${period.start}-${period.end}.md`, [{ name: t("usage.report.filter"), extensions: ["md"] }]));
    if (!path) return;
    await run(async () => {
      await generateReport(period.start, period.end, path);
      setStatus(t("usage.report.saved", { path }));
    });
  };
  return (
    <section aria-labelledby="usage-report" data-testid="usage-report">
      <h2 id="usage-report">{t("usage.report.title")}</h2>
      <p className="hint">{t("usage.report.hint")}</p>
      <div className="usage-report-form">
        <Field id="usage-report-start" label={t("usage.report.start")}>
          <input id="usage-report-start" type="date" value={period.start} max={period.end} onChange={(e) => setPeriod((p) => ({ ...p, start: e.target.value }))} />
        </Field>
        <Field id="usage-report-end" label={t("usage.report.end")}>
          <input id="usage-report-end" type="date" value={period.end} min={period.start} onChange={(e) => setPeriod((p) => ({ ...p, end: e.target.value }))} />
        </Field>
        <button type="button" className="primary" onClick={preview} disabled={busy || !period.start || !period.end}>
          {t("usage.report.preview")}
        </button>
        <button type="button" onClick={() => void copy()} disabled={text === null}>
          {t("usage.report.copy")}
        </button>
        <button type="button" onClick={() => void save()} disabled={busy || !period.start || !period.end}>
          {t("usage.report.save")}
        </button>
      </div>
      {error && <p role="alert">{error}</p>}
      {status && <p role="status">{status}</p>}
      {text !== null && <Markdown text={text} className="usage-report-preview" />}
    </section>
  );
}
