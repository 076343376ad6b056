import { useEffect, useState } from "react";
import { useI18n } from "../i18n";
import { listen } from "../ipc/events";
import type { InvokeError } from "../ipc/invoke";
import { CloseDialog } from "./CloseDialog";
import { CommandPalette } from "./CommandPalette";
import { Rail } from "./Rail";
import { SettingsView } from "./SettingsView";
import { TitleBar } from "./TitleBar";
import { viewDescriptionKey, viewTitleKey, type ViewId } from "./views";

function EmptyView({ id }: { id: ViewId }) {
  const { t } = useI18n();
  return (
    <div className="empty-view">
      <h1>{t(viewTitleKey(id))}</h1>
      <p>{t(viewDescriptionKey(id))}</p>
      <p className="not-available">{t("view.notAvailable")}</p>
    </div>
  );
}

export function MainView() {
  const { t } = useI18n();
  const [active, setActive] = useState<ViewId>("projects");
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [closeAsked, setCloseAsked] = useState(false);
  const [railFocusRequest, setRailFocusRequest] = useState(0);
  const [error, setError] = useState<string | null>(null);

  // The back end asks this when the user closes the window and the close
  // behaviour is "ask".
  useEffect(() => listen("show-close-dialog", () => setCloseAsked(true)), []);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.ctrlKey && !e.altKey && !e.metaKey && e.key.toLowerCase() === "k") {
        e.preventDefault();
        // The close question stays alone on screen until answered.
        if (!closeAsked) setPaletteOpen((open) => !open);
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [closeAsked]);

  return (
    <div className="main-layout">
      <TitleBar onError={(e: InvokeError) => setError(e.message)} />
      {error && (
        <div className="error-banner" role="alert" data-testid="error-banner">
          <span>{error}</span>
          <button type="button" onClick={() => setError(null)}>
            {t("error.dismiss")}
          </button>
        </div>
      )}
      <div className="main-body">
        <Rail active={active} onSelect={setActive} focusRequest={railFocusRequest} />
        <main id="view-panel" role="tabpanel" aria-labelledby={`rail-${active}`} className="view-panel" data-testid={`view-${active}`}>
          {active === "settings" ? <SettingsView /> : <EmptyView id={active} />}
        </main>
      </div>
      <section className="bottom-panel" aria-label={t("panel.terminals.label")} data-testid="bottom-panel">
        <p>{t("panel.terminals.empty")}</p>
      </section>
      {paletteOpen && (
        <CommandPalette
          onClose={() => setPaletteOpen(false)}
          onPick={(id) => {
            setActive(id);
            setPaletteOpen(false);
            setRailFocusRequest((n) => n + 1);
          }}
        />
      )}
      {closeAsked && <CloseDialog onClose={() => setCloseAsked(false)} />}
    </div>
  );
}
