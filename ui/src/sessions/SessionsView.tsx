import { useCallback, useEffect, useMemo, useState } from "react";
import { Lock, Star, Trash2 } from "lucide-react";
import { VirtualList } from "../components/VirtualList";
import { useI18n } from "../i18n";
import { deleteSession, listSessions, searchSessionsContent, toggleFavorite } from "../api/sessions";
import { useErrorText } from "../errors/errorText";
import { Highlight } from "./Highlight";
import { ImportPanel } from "./ImportPanel";
import { Reader } from "./Reader";
import { TrashPanel } from "./TrashPanel";
import type { SearchResult, Session } from "./types";

type Tab = "sessions" | "trash" | "import";

const ROW_HEIGHT = 56;

/** Projects and sessions: the session list by project and agent, search, trash and import. */
export function SessionsView() {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [tab, setTab] = useState<Tab>("sessions");
  const [sessions, setSessions] = useState<Session[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [project, setProject] = useState("");
  const [agent, setAgent] = useState("");
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<SearchResult[] | null>(null);
  const [selected, setSelected] = useState<Session | null>(null);

  const refresh = useCallback(() => {
    listSessions()
      .then((list) => {
        setSessions(list);
        setSelected((cur) => (cur ? (list.find((s) => s.id === cur.id) ?? null) : null));
      })
      .catch((e) => setError(errorText(e)));
  }, [errorText]);
  useEffect(refresh, [refresh]);

  const projects = useMemo(
    () => [...new Set((sessions ?? []).map((s) => s.project_path ?? "").filter((p) => p !== ""))].sort(),
    [sessions],
  );
  const agents = useMemo(() => [...new Set((sessions ?? []).map((s) => s.provider_id))].sort(), [sessions]);
  const shown = useMemo(
    () =>
      (sessions ?? []).filter(
        (s) =>
          (project === "" || s.project_path === project) &&
          (agent === "" || s.provider_id === agent) &&
          (query.trim() === "" || s.title.toLowerCase().includes(query.trim().toLowerCase())),
      ),
    [sessions, project, agent, query],
  );

  const search = () => {
    if (query.trim() === "") {
      setHits(null);
      return;
    }
    setError(null);
    searchSessionsContent(query.trim())
      .then(setHits)
      .catch((e) => setError(errorText(e)));
  };
  const act = (p: Promise<unknown>) => p.then(refresh).catch((e) => setError(errorText(e)));
  const openHit = (h: SearchResult) => {
    const s = (sessions ?? []).find((x) => x.claude_session_id === h.session_id);
    if (s) setSelected(s);
    else setError(t("sessions.search.notInList", { id: h.session_id }));
  };

  const row = (s: Session) => (
    <div
      className={selected?.id === s.id ? "session-row selected" : "session-row"}
      data-testid="session-row"
      role="button"
      tabIndex={0}
      onClick={() => setSelected(s)}
      onKeyDown={(e) => {
        if (e.key === "Enter") setSelected(s);
      }}
    >
      <button
        type="button"
        className="session-star"
        aria-pressed={s.is_favorite}
        aria-label={s.is_favorite ? t("sessions.unfavorite") : t("sessions.favorite")}
        data-testid="session-favorite"
        onClick={(e) => {
          e.stopPropagation();
          act(toggleFavorite(s.id));
        }}
      >
        <Star size={15} aria-hidden="true" fill={s.is_favorite ? "currentColor" : "none"} />
      </button>
      <span className="session-color" style={{ background: s.color ?? "transparent" }} />
      <span className="session-main">
        <span className="session-title">
          <Highlight text={s.title} query={query} />
          {s.is_locked && (
            <span className="session-lock" role="img" aria-label={t("sessions.locked")}>
              <Lock size={12} aria-hidden="true" />
            </span>
          )}
        </span>
        <span className="muted">
          {s.provider_id} · {s.project_path ?? t("sessions.noProject")} · {s.updated_at}
        </span>
      </span>
      <button
        type="button"
        data-testid="session-delete"
        aria-label={t("sessions.delete", { title: s.title })}
        disabled={s.is_locked}
        onClick={(e) => {
          e.stopPropagation();
          if (window.confirm(t("sessions.confirmDelete", { title: s.title }))) {
            if (selected?.id === s.id) setSelected(null);
            act(deleteSession(s.id));
          }
        }}
      >
        <Trash2 size={15} aria-hidden="true" />
      </button>
    </div>
  );

  return (
    <div className="sessions-view" data-testid="sessions-view">
      <div className="sessions-side">
        <div role="tablist" className="sessions-tabs">
          {(["sessions", "trash", "import"] as const).map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              data-testid={`sessions-tab-${id}`}
              onClick={() => setTab(id)}
            >
              {t(`sessions.tab.${id}`)}
            </button>
          ))}
        </div>
        {error && (
          <p role="alert" className="dialog-error">
            {error}
          </p>
        )}
        {tab === "sessions" && (
          <>
            <form
              className="sessions-filters"
              onSubmit={(e) => {
                e.preventDefault();
                search();
              }}
            >
              <input
                type="search"
                data-testid="sessions-search"
                aria-label={t("sessions.search.label")}
                placeholder={t("sessions.search.placeholder")}
                value={query}
                onChange={(e) => {
                  setQuery(e.target.value);
                  if (e.target.value.trim() === "") setHits(null);
                }}
              />
              <select aria-label={t("sessions.filter.project")} value={project} onChange={(e) => setProject(e.target.value)}>
                <option value="">{t("sessions.filter.allProjects")}</option>
                {projects.map((p) => (
                  <option key={p} value={p}>
                    {p}
                  </option>
                ))}
              </select>
              <select aria-label={t("sessions.filter.agent")} value={agent} onChange={(e) => setAgent(e.target.value)}>
                <option value="">{t("sessions.filter.allAgents")}</option>
                {agents.map((a) => (
                  <option key={a} value={a}>
                    {a}
                  </option>
                ))}
              </select>
            </form>
            {hits && (
              <section className="search-hits" aria-label={t("sessions.search.results")}>
                <h3>{t("sessions.search.count", { count: hits.length })}</h3>
                <ul>
                  {hits.map((h) => (
                    <li key={`${h.session_id}:${h.line_number}`} data-testid="search-hit">
                      <button type="button" onClick={() => openHit(h)}>
                        <span className="muted">
                          {h.role === "human" ? t("sessions.reader.user") : t("sessions.reader.assistant")} ·{" "}
                          {h.session_id}
                        </span>
                        <span className="hit-snippet">
                          <Highlight text={h.snippet} query={query} />
                        </span>
                      </button>
                    </li>
                  ))}
                </ul>
              </section>
            )}
            {sessions === null ? (
              <p className="muted">{t("sessions.loading")}</p>
            ) : shown.length === 0 ? (
              <p className="empty">{sessions.length === 0 ? t("sessions.none") : t("sessions.noMatch")}</p>
            ) : (
              <VirtualList
                items={shown}
                rowHeight={ROW_HEIGHT}
                height={560}
                render={row}
                itemKey={(s) => s.id}
                label={t("sessions.list")}
                testId="session-list"
              />
            )}
          </>
        )}
        {tab === "trash" && <TrashPanel onChanged={refresh} />}
        {tab === "import" && <ImportPanel onImported={refresh} />}
      </div>
      <div className="sessions-main">
        {selected ? <Reader session={selected} /> : <p className="empty">{t("sessions.pick")}</p>}
      </div>
    </div>
  );
}
