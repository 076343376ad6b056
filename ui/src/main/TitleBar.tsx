import { useI18n } from "../i18n";
import { invoke, type InvokeError } from "../ipc/invoke";

interface TitleBarProps {
  onError(error: InvokeError): void;
}

/** The main window has no system frame; this bar moves, maximises, minimises and closes it. */
export function TitleBar({ onError }: TitleBarProps) {
  const { t } = useI18n();
  const run = (cmd: string) => invoke(cmd).catch(onError);

  const onDragAreaMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0) return;
    // The second press of a double-click toggles the size. Waiting for a
    // dblclick event would not work: the first press hands the pointer to the
    // window manager's move, which may swallow the rest of the click sequence.
    if (e.detail === 2) void run("window_native_toggle_maximize");
    else if (e.detail <= 1) void run("window_native_start_drag");
  };

  return (
    <header className="titlebar" id="titlebar" data-testid="titlebar">
      <div className="titlebar-drag" id="titlebar-drag" data-testid="titlebar-drag" onMouseDown={onDragAreaMouseDown}>
        <span className="titlebar-title">{t("app.name")}</span>
      </div>
      <div className="titlebar-buttons">
        <button
          type="button"
          id="titlebar-minimize"
          data-testid="titlebar-minimize"
          aria-label={t("titlebar.minimize")}
          title={t("titlebar.minimize")}
          onClick={() => void run("window_native_minimize")}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1 5.5h8" />
          </svg>
        </button>
        <button
          type="button"
          id="titlebar-maximize"
          data-testid="titlebar-maximize"
          aria-label={t("titlebar.maximize")}
          title={t("titlebar.maximize")}
          onClick={() => void run("window_native_toggle_maximize")}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <rect x="1.5" y="1.5" width="7" height="7" />
          </svg>
        </button>
        <button
          type="button"
          id="titlebar-close"
          data-testid="titlebar-close"
          className="titlebar-close"
          aria-label={t("titlebar.close")}
          title={t("titlebar.close")}
          onClick={() => void run("window_native_close")}
        >
          <svg viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" />
          </svg>
        </button>
      </div>
    </header>
  );
}
