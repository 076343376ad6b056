import { useCallback, useEffect, useMemo, useState } from "react";
import { SearchBox } from "../components/form";
import { Picker } from "../components/Picker";
import { Lock, Star, Trash2 } from "lucide-react";
import { VirtualList } from "../components/VirtualList";
import { useI18n } from "../i18n";
import { agentName } from "../agents/names";
import {
  deleteSession,
  discoverExternalSessions,
  importExternalSessions,
  listSessions,
  SEARCH_PAGE,
  searchSessionsContent,
  syncRemoteSessions,
  toggleFavorite,
} from "../api/sessions";
import { onPhoneActivity } from "../api/gateway";
import { isRemoteHostConnected, listRemoteHosts } from "../api/remoteHosts";
import { useGuardedRun } from "../errors/errorText";
import { parseTime, useFormat } from "../format";
import { useConfirm } from "../main/useConfirm";
import { baseName, type AgentRun } from "../terminals/store";
import { useOptionalTerminalStore } from "../terminals/TerminalsContext";
import { Highlight } from "./Highlight";
import { ImportPanel } from "./ImportPanel";
import { Reader } from "./Reader";
import { forgetSessionsAskedAtStart, sessionsAskedAtStart } from "./startList";
import { TrashPanel } from "./TrashPanel";
import { importItem, type Candidate, type SearchResult, type Session } from "./types";

type Tab = "sessions" | "trash" | "import";

const ROW_HEIGHT = 56;

/** Projects and sessions: the session list by project and agent, search, trash and import. */
export function SessionsView() {
  const { t } = useI18n();
  const { age, dateTime, count } = useFormat();
  const [confirm, confirmDialog] = useConfirm();
  const [tab, setTab] = useState<Tab>("sessions");
  const [sessions, setSessions] = useState<Session[] | null>(sessionsAskedAtStart);
  const { busy: importing, error, run, read, setError } = useGuardedRun();
  const [project, setProject] = useState("");
  const [agent, setAgent] = useState("");
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<SearchResult[] | null>(null);
  const [selected, setSelected] = useState<Session | null>(null);
  // The search hit the reader opened the session for: its message is marked.
  const [focusHit, setFocusHit] = useState<SearchResult | null>(null);
  // Conversations the agents' stores hold that the library does not list yet.
  const [outside, setOutside] = useState<Candidate[]>([]);
  const [notice, setNotice] = useState<string | null>(null);

  const refresh = useCallback(
    async () =>
      (await read(async () => {
        const list = await listSessions();
        forgetSessionsAskedAtStart();
        setSessions(list);
        setSelected((cur) => (cur ? (list.find((s) => s.id === cur.id) ?? null) : null));
        return list;
      })) ?? null,
    [read],
  );
  const terminals = useOptionalTerminalStore();
  // The scan reads every agent's store; its failures are the Import tab's to show.
  // A conversation an agent this program launched began is the program's own:
  // it joins the list like a chat's, and is not offered as one from outside.
  const scanOutside = useCallback(
    () =>
      discoverExternalSessions()
        .then(async (r) => {
          const found = (Array.isArray(r?.candidates) ? r.candidates : []).filter((c) => c.status?.kind === "importable");
          const own = found.filter((c) => launchedHere(c, terminals?.launchedAgents() ?? []));
          if (own.length > 0) {
            const added = await importExternalSessions(own.map(importItem)).catch(() => null);
            if (added && added.added > 0) {
              await refresh();
              const taken = new Set(own.map((c) => `${c.provider_id}\u0000${c.cli_session_id}`));
              const rest = found.filter((c) => !taken.has(`${c.provider_id}\u0000${c.cli_session_id}`));
              setOutside(rest);
              return rest;
            }
          }
          setOutside(found);
          return found;
        })
        .catch(() => [] as Candidate[]),
    [terminals, refresh],
  );
  // The names of the saved hosts, for the rows of their sessions.
  const [hostNames, setHostNames] = useState<Record<string, string>>({});
  // A session a phone starts joins the list at once.
  useEffect(() => onPhoneActivity((a) => a.kind === "session" && void refresh()), [refresh]);
  useEffect(() => {
    void refresh();
    void scanOutside();
    // The sessions of connected hosts join the list beside the local ones.
    let live = true;
    void listRemoteHosts()
      .then(async (hosts) => {
        if (!live) return;
        setHostNames(Object.fromEntries(hosts.map((h) => [h.id, h.alias])));
        const up = await Promise.all(hosts.map((h) => isRemoteHostConnected(h.id).catch(() => false)));
        const added = await Promise.all(
          hosts.filter((_, i) => up[i]).map((h) => syncRemoteSessions(h.id).catch(() => 0)),
        );
        if (live && added.some((n) => n > 0)) void refresh();
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [refresh, scanOutside]);

  /** Imports the given conversations; answers the library's list afterwards (null when it failed). */
  const importCandidates = async (items: Candidate[]): Promise<Session[] | null> => {
    const list = await run(async () => {
      const r = await importExternalSessions(items.map(importItem));
      setNotice(count("sessions.outside.imported", r.added));
      if (r.failed.length) setError(r.failed.join("\n"));
      const listed = await refresh();
      await scanOutside();
      return listed;
    });
    return list ?? null;
  };

  // The last message time of the most recent conversation on offer.
  const newestOutside = useMemo(() => {
    let newest: { at: number; text: string } | null = null;
    for (const c of outside) {
      const at = parseTime(c.updated_at)?.getTime();
      if (at !== undefined && (!newest || at > newest.at)) newest = { at, text: c.updated_at };
    }
    return newest?.text ?? null;
  }, [outside]);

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

  // How many hits each place may answer, and whether one of them answered as
  // many (so there may be more): a capped list says so and offers the rest.
  const [capped, setCapped] = useState<number | null>(null);
  const search = (limit = SEARCH_PAGE) => {
    if (query.trim() === "") {
      setHits(null);
      setCapped(null);
      return;
    }
    setError(null);
    // The hosts of listed sessions are searched too; a host that is not
    // connected has nothing to add.
    const hosts = [...new Set((sessions ?? []).map((s) => s.workspace_id).filter((w) => w.startsWith("remote:")))];
    const q = query.trim();
    void read(async () => {
      const lists = await Promise.all([
        searchSessionsContent(q, undefined, limit),
        ...hosts.map((ws) =>
          searchSessionsContent(q, ws, limit)
            .then((list) => list.map((h) => ({ ...h, workspace_id: ws })))
            .catch(() => [] as SearchResult[]),
        ),
      ]);
      setHits(lists.flat());
      setCapped(lists.some((l) => l.length >= limit) ? limit : null);
    });
  };
  const act = (p: Promise<unknown>) =>
    read(async () => {
      await p;
      await refresh();
    });
  const placeOf = (workspace?: string) => (workspace?.startsWith("remote:") ? workspace : "local");
  const inLibrary = (list: Session[] | null, h: SearchResult) =>
    (list ?? []).find(
      (x) => x.claude_session_id === h.session_id && placeOf(x.workspace_id) === placeOf(h.workspace_id),
    ) ?? null;
  // Conversations offered for import are this machine's.
  const outsideOf = (h: SearchResult) =>
    h.workspace_id ? null : (outside.find((c) => c.cli_session_id === h.session_id) ?? null);
  const open = (s: Session, hit: SearchResult | null) => {
    // Whatever went wrong before, the conversation is on screen now.
    setError(null);
    setFocusHit(hit);
    setSelected(s);
  };
  const openHit = async (h: SearchResult) => {
    const s = inLibrary(sessions, h);
    if (s) return open(s, h);
    const candidate = outsideOf(h);
    if (!candidate) {
      setError(t("sessions.search.notInList", { id: h.session_id }));
      return;
    }
    const list = await importCandidates([candidate]);
    const imported = inLibrary(list, h);
    if (imported) open(imported, h);
  };
  const hitTitle = (h: SearchResult) => inLibrary(sessions, h)?.title ?? outsideOf(h)?.title ?? h.session_id;

  const row = (s: Session) => (
    <div
      className={selected?.id === s.id ? "session-row selected" : "session-row"}
      data-testid="session-row"
      role="button"
      tabIndex={0}
      onClick={() => open(s, null)}
      onKeyDown={(e) => {
        if (e.key === "Enter") open(s, null);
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
        <span className="muted session-meta">
          {agentName(s.provider_id)} ·{" "}
          {s.workspace_id.startsWith("remote:") && (
            <span data-testid="session-host">
              {t("sessions.host.badge", { host: hostNames[s.workspace_id.slice(7)] ?? s.workspace_id.slice(7) })} ·{" "}
            </span>
          )}
          <span title={s.project_path ?? undefined}>{s.project_path ? baseName(s.project_path) : t("sessions.noProject")}</span> ·{" "}
          <time dateTime={s.updated_at} title={dateTime(s.updated_at) ?? undefined}>
            {age(s.updated_at) ?? s.updated_at}
          </time>
        </span>
      </span>
      <button
        type="button"
        data-testid="session-delete"
        aria-label={t("sessions.delete", { title: s.title })}
        disabled={s.is_locked}
        onClick={(e) => {
          e.stopPropagation();
          void confirm(t("sessions.confirmDelete", { title: s.title }), t("sessions.deleteConfirm")).then((yes) => {
            if (!yes) return;
            if (selected?.id === s.id) setSelected(null);
            act(deleteSession(s.id));
          });
        }}
      >
        <Trash2 size={15} aria-hidden="true" />
      </button>
    </div>
  );

  return (
    <div className="sessions-view" data-testid="sessions-view">
      {confirmDialog}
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
          <p role="alert" className="dialog-error" data-testid="sessions-error">
            {error}
          </p>
        )}
        {notice && (
          <p role="status" className="muted" data-testid="sessions-notice">
            {notice}
          </p>
        )}
        {tab === "sessions" && (
          <>
            {outside.length > 0 && (
              <div className="outside-banner" role="region" aria-label={t("sessions.outside.label")} data-testid="outside-banner">
                <span>
                  {count("sessions.outside.found", outside.length)}
                  {newestOutside && <> {t("sessions.outside.newest", { age: age(newestOutside) ?? newestOutside })}</>}
                </span>
                <button
                  type="button"
                  className="primary"
                  data-testid="outside-import"
                  disabled={importing}
                  onClick={() => void importCandidates(outside)}
                >
                  {importing ? t("sessions.outside.importing") : t("sessions.outside.import")}
                </button>
              </div>
            )}
            <form
              className="sessions-filters"
              onSubmit={(e) => {
                e.preventDefault();
                search();
              }}
            >
              <SearchBox
                data-testid="sessions-search"
                label={t("sessions.search.label")}
                placeholder={t("sessions.search.placeholder")}
                value={query}
                onChange={(e) => {
                  setQuery(e.target.value);
                  if (e.target.value.trim() === "") setHits(null);
                }}
              />
              <Picker
                label={t("sessions.filter.project")}
                testId="sessions-filter-project"
                value={project}
                options={[{ value: "", label: t("sessions.filter.allProjects") }, ...projects.map((p) => ({ value: p, label: p }))]}
                onChange={setProject}
              />
              <Picker
                label={t("sessions.filter.agent")}
                testId="sessions-filter-agent"
                value={agent}
                options={[{ value: "", label: t("sessions.filter.allAgents") }, ...agents.map((a) => ({ value: a, label: agentName(a) }))]}
                onChange={setAgent}
              />
            </form>
            {hits && (
              <section className="search-hits" aria-label={t("sessions.search.results")}>
                <h3>{count("sessions.search.count", hits.length)}</h3>
                {capped !== null && (
                  <p className="muted" data-testid="search-capped">
                    {t("sessions.search.capped", { count: capped })}{" "}
                    <button type="button" data-testid="search-more" onClick={() => search(capped * 4)}>
                      {t("sessions.search.more")}
                    </button>
                  </p>
                )}
                <ul>
                  {/* The hits of a conversation /clear carried on share its row's
                      id while their line numbers count in different files. */}
                  {hits.map((h, i) => (
                    <li key={`${h.workspace_id ?? ""}:${h.session_id}:${h.line_number}:${i}`} data-testid="search-hit">
                      <button type="button" disabled={importing} onClick={() => void openHit(h)}>
                        <span className="muted">
                          <span className="hit-title">{hitTitle(h)}</span> ·{" "}
                          {h.role === "human" ? t("sessions.reader.user") : t("sessions.reader.assistant")}
                          {h.workspace_id && (
                            <span className="hit-host">
                              {" "}
                              ·{" "}
                              {t("sessions.host.badge", {
                                host: hostNames[h.workspace_id.slice(7)] ?? h.workspace_id.slice(7),
                              })}
                            </span>
                          )}
                          {!inLibrary(sessions, h) && outsideOf(h) && (
                            <span className="hit-outside"> · {t("sessions.search.importToOpen")}</span>
                          )}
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
              // Under search hits the title filter's empty list says nothing useful.
              !hits && <p className="empty">{sessions.length === 0 ? t("sessions.none") : t("sessions.noMatch")}</p>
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
        {tab === "trash" && <TrashPanel onChanged={() => void refresh()} />}
        {tab === "import" && (
          <ImportPanel
            onImported={() => {
              void refresh();
              void scanOutside();
            }}
          />
        )}
      </div>
      <div className="sessions-main">
        {selected ? (
          <Reader session={selected} focus={focusHit && focusHit.session_id === selected.claude_session_id ? focusHit : null} query={query} />
        ) : (
          <p className="empty">{t("sessions.pick")}</p>
        )}
      </div>
    </div>
  );
}

// Launches a conversation can have begun in: the agent started in a tab in
// its folder, a little before the conversation's first record at most.
const LAUNCH_SLACK_MS = 60_000;

/** True when an agent this run launched in a tab began the conversation. */
export function launchedHere(c: Candidate, launched: readonly AgentRun[]): boolean {
  const created = Date.parse(c.created_at);
  if (Number.isNaN(created)) return false;
  const folder = (p: string) => p.replace(/\/+$/, "");
  return launched.some(
    (run) =>
      run.providerId === c.provider_id &&
      folder(run.projectPath) === folder(c.project_path) &&
      (run.sessionRef === c.cli_session_id || (run.startedAt !== undefined && created >= run.startedAt - LAUNCH_SLACK_MS)),
  );
}
