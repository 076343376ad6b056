import { Suspense, useCallback, useEffect, useRef, useState } from "react";
import { exitApp } from "../api/window";
import { AgentChangesNotice } from "../agentChanges/AgentChanges";
import { useCapabilities } from "../api/capabilities";
import { useReplyLanguageDefault } from "../claude/replyLanguageDefault";
import { useInterfaceLanguageSetting } from "../i18n/backendLanguage";
import { useI18n } from "../i18n";
import { listen, listenEvent } from "../ipc/events";
import { fromTerminal, type ScreenFactory } from "../terminals/screen";
import { TerminalPanel } from "../terminals/TerminalPanel";
import { TerminalsProvider, useTerminalStore, useTerminals } from "../terminals/TerminalsContext";
import { useTrayActions } from "../desktop/useTrayActions";
import { useOpenSessionRequests } from "../mcp/openSessionRequests";
import { OrchestrationStrip } from "../orchestration/OrchestrationStrip";
import { useOrchestrator } from "../orchestration/useOrchestrator";
import { useChatBridge } from "../phones/chatBridge";
import { usePhoneActivity } from "../phones/phoneActivity";
import { useTaskStartRequests } from "../tasks/taskStartRequests";
import { useUpdateChecks } from "../updates/autoCheck";
import { CloseDialog } from "./CloseDialog";
import { CommandPalette, type PaletteItem } from "./CommandPalette";
import { Rail } from "./Rail";
import { TitleBar } from "./TitleBar";
import { useVoiceDictation } from "../voice/useVoiceDictation";
import { showVoiceHistoryWindow } from "../api/voice";
import { isViewBuilt, VIEWS, viewById, type ViewId, type ViewRegistration } from "./views";

/** What a view that is not built shows: what it will do, and that it is not there yet. */
function EmptyView({ view }: { view: ViewRegistration }) {
  const { t } = useI18n();
  return (
    <div className="empty-view">
      <h1>{t(view.titleKey)}</h1>
      <p>{t(view.descriptionKey)}</p>
      <p className="not-available">{t("view.notAvailable")}</p>
    </div>
  );
}

function ActiveView({ view, built }: { view: ViewRegistration; built: boolean }) {
  const { t } = useI18n();
  const Component = built ? view.component : undefined;
  if (!Component) return <EmptyView view={view} />;
  return (
    <Suspense fallback={<p className="muted">{t("view.loading")}</p>}>
      <Component />
    </Suspense>
  );
}

export function MainView({ createScreen }: { createScreen?: ScreenFactory }) {
  return (
    <TerminalsProvider createScreen={createScreen}>
      <MainLayout />
    </TerminalsProvider>
  );
}

function MainLayout() {
  const { t, language } = useI18n();
  useReplyLanguageDefault(language);
  useInterfaceLanguageSetting(language);
  const terminals = useTerminalStore();
  const { newTerminalOpen, tabs } = useTerminals();
  const runningShells = tabs.filter((tab) => tab.status === "running" || tab.status === "starting").map((tab) => tab.title);
  const caps = useCapabilities();
  const [active, setActive] = useState<ViewId>(VIEWS[0]!.id);
  const activeView = viewById(active) ?? VIEWS[0]!;
  const built = (view: ViewRegistration) => isViewBuilt(view, caps);
  const [paletteOpen, setPaletteOpen] = useState(false);
  // "ask": the close question; "quit": the user chose to quit and only the
  // running shells are asked about.
  const [closeAsked, setCloseAsked] = useState<false | "ask" | "quit">(false);
  const runningRef = useRef(runningShells);
  runningRef.current = runningShells;
  const [railFocusRequest, setRailFocusRequest] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  // The back end asks this when the user closes the window and the close
  // behaviour is "ask", and with {quit: true} when the user quits while
  // terminals may run: with none running here the program ends at once.
  useEffect(
    () =>
      listenEvent("show-close-dialog", (payload) => {
        if (!payload.quit) return setCloseAsked("ask");
        if (runningRef.current.length > 0) return setCloseAsked("quit");
        exitApp().catch(() => setCloseAsked("quit"));
      }),
    [],
  );
  const orchestrator = useOrchestrator(terminals, setError);
  const adoptTab = useCallback((sessionId: string, key: string) => orchestrator.adopt(sessionId, key), [orchestrator]);
  useOpenSessionRequests(terminals, setError, orchestrator.tabKeys, adoptTab);
  useChatBridge(terminals, setNotice);
  usePhoneActivity(setNotice);
  useTaskStartRequests(terminals, setError);
  useTrayActions({ language, caps, openView: setActive, newSession: () => terminals.setNewTerminalOpen(true) });
  useUpdateChecks(caps, () => setActive("updates"));
  const dictation = useVoiceDictation();
  useEffect(() => {
    if (dictation.phase === "failed") setError(t("voice.failed", { error: dictation.error }));
  }, [dictation, t]);
  useEffect(
    () => listen("voice:open-history", () => void showVoiceHistoryWindow().catch(() => setActive("voice"))),
    [],
  );

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.altKey || e.metaKey) return;
      const key = e.key.toLowerCase();
      const palette = (key === "k" && !e.shiftKey && !fromTerminal(e.target)) || (key === "p" && e.shiftKey);
      if (palette) {
        e.preventDefault();
        // The close question stays alone on screen until answered.
        if (!closeAsked) setPaletteOpen((open) => !open);
        return;
      }
      // The terminal keys act on the tabs, not on whatever dialog is open.
      const dialogOpen = closeAsked || paletteOpen || newTerminalOpen;
      let action: (() => void) | null = null;
      if (e.shiftKey && key === "t") action = () => terminals.setNewTerminalOpen(true);
      else if (e.shiftKey && key === "w") action = () => terminals.closeActive();
      else if (!e.shiftKey && e.key === "PageUp") action = () => terminals.cycle(-1);
      else if (!e.shiftKey && e.key === "PageDown") action = () => terminals.cycle(1);
      if (!action) return;
      e.preventDefault();
      if (!dialogOpen) action();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [closeAsked, paletteOpen, newTerminalOpen, terminals]);

  const paletteItems: PaletteItem[] = [
    ...VIEWS.map((view) => ({
      id: view.id,
      label: t(view.titleKey),
      note: built(view) ? undefined : t("view.notBuilt"),
      run: () => {
        setActive(view.id);
        setPaletteOpen(false);
        setRailFocusRequest((n) => n + 1);
      },
    })),
    {
      id: "new-terminal",
      label: t("palette.newTerminal"),
      run: () => {
        setPaletteOpen(false);
        terminals.setNewTerminalOpen(true);
      },
    },
  ];

  return (
    <div className="main-layout">
      <TitleBar onError={setError} />
      {error && (
        <div className="error-banner" role="alert" data-testid="error-banner">
          <span>{error}</span>
          <button type="button" onClick={() => setError(null)}>
            {t("error.dismiss")}
          </button>
        </div>
      )}
      {notice && (
        <div className="error-banner notice-banner" role="status" data-testid="phone-notice">
          <span>{notice}</span>
          <button type="button" onClick={() => setNotice(null)}>
            {t("error.dismiss")}
          </button>
        </div>
      )}
      <AgentChangesNotice />
      <OrchestrationStrip orchestrator={orchestrator} />
      <div className="main-body">
        <Rail active={active} onSelect={setActive} focusRequest={railFocusRequest} isBuilt={built} />
        <main
          id="view-panel"
          role="tabpanel"
          aria-labelledby={`rail-${active}`}
          className={`view-panel view-panel-${active}`}
          data-testid={`view-${active}`}
        >
          <ActiveView view={activeView} built={built(activeView)} />
        </main>
      </div>
      {!activeView.hostsTerminals && <TerminalPanel variant="docked" />}
      {paletteOpen && <CommandPalette items={paletteItems} onClose={() => setPaletteOpen(false)} />}
      {closeAsked && (
        <CloseDialog running={runningShells} quitOnly={closeAsked === "quit"} onClose={() => setCloseAsked(false)} />
      )}
    </div>
  );
}
