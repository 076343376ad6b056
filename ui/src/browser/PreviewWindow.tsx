import { closePreviewWindow, dragPreviewWindow } from "../api/browser";
import { useI18n } from "../i18n";
import "./browser.css";

/** A preview window: its own frame (title, close) around the previewed page. */
export function PreviewWindow({ url }: { url: string }) {
  const { t } = useI18n();
  const web = /^https?:\/\//.test(url);
  return (
    <div className="preview-window" data-testid="preview-window">
      <header
        className="preview-window-bar"
        onMouseDown={(e) => {
          if (e.button === 0 && e.target === e.currentTarget) void dragPreviewWindow();
        }}
      >
        <span className="preview-window-url">{url}</span>
        <button type="button" aria-label={t("browser.close")} onClick={() => void closePreviewWindow()}>
          ×
        </button>
      </header>
      {web ? <iframe title={url} src={url} /> : <p className="browser-frame-error">{t("browser.previewOnlyWeb")}</p>}
    </div>
  );
}
