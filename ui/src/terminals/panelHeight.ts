// The height of the docked terminal panel: dragged by its top edge, kept
// across starts of the window.
export const PANEL_HEIGHT_KEY = "bottom-panel-height";
// About a fifth of a common window: the view above stays the main thing.
export const DEFAULT_PANEL_HEIGHT = 200;
export const MIN_PANEL_HEIGHT = 120;
/** What the views above the panel keep at least (title bar and a usable view). */
export const MIN_VIEW_SPACE = 220;

/** A height that leaves the panel usable and the view above it visible. */
export function clampPanelHeight(height: number, viewport: number): number {
  const max = Math.max(MIN_PANEL_HEIGHT, viewport - MIN_VIEW_SPACE);
  if (!Number.isFinite(height)) return Math.min(DEFAULT_PANEL_HEIGHT, max);
  return Math.round(Math.min(max, Math.max(MIN_PANEL_HEIGHT, height)));
}

export function storedPanelHeight(viewport: number): number {
  let stored: number | null = null;
  try {
    const text = localStorage.getItem(PANEL_HEIGHT_KEY);
    stored = text === null ? null : Number(text);
  } catch {
    stored = null;
  }
  return clampPanelHeight(stored ?? DEFAULT_PANEL_HEIGHT, viewport);
}

export function storePanelHeight(height: number): void {
  try {
    localStorage.setItem(PANEL_HEIGHT_KEY, String(Math.round(height)));
  } catch {
    // Without storage the height lasts for this page only.
  }
}
