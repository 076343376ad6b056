import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { clampPanelHeight, PANEL_HEIGHT_KEY } from "../src/terminals/panelHeight";
import { isWindowShortcut } from "../src/terminals/screen";
import { TerminalPanel } from "../src/terminals/TerminalPanel";
import { TerminalsProvider } from "../src/terminals/TerminalsContext";
import { fakeScreens } from "./helpers/fakeScreen";

const never = () => new Promise<never>(() => {});

describe("keys a terminal keeps", () => {
  it.each([
    ["k", false, false],
    ["K", true, false],
    ["p", false, false],
    ["P", true, true],
    ["T", true, true],
    ["W", true, true],
    ["PageUp", false, true],
    ["c", false, false],
  ])("Ctrl+%s (Shift %s) is the window's: %s", (key, shiftKey, expected) => {
    expect(isWindowShortcut(new KeyboardEvent("keydown", { key, ctrlKey: true, shiftKey }))).toBe(expected);
  });
});

describe("the docked panel's height", () => {
  it.each([
    [300, 900, 300],
    [50, 900, 120],
    [2000, 900, 680],
    [Number.NaN, 900, 200],
    [300, 250, 120],
  ])("%d in a %d px window is %d", (height, viewport, expected) => {
    expect(clampPanelHeight(height, viewport)).toBe(expected);
  });

  async function renderPanel() {
    setFallbackBridge(
      createFakeBridge("main", {
        pty_list_active: () => [[7, "build"]],
        pty_snapshot: () => new Uint8Array([80, 0, 24, 0]),
        pty_read: never,
        pty_exit_status: never,
        pty_resize: () => null,
      }),
    );
    render(
      <I18nProvider>
        <TerminalsProvider createScreen={fakeScreens().create}>
          <TerminalPanel variant="docked" />
        </TerminalsProvider>
      </I18nProvider>,
    );
    await act(async () => {});
  }

  it("follows a drag of its top edge, stays within the window and is kept for the next start", async () => {
    Object.defineProperty(window, "innerHeight", { value: 900, configurable: true });
    await renderPanel();
    const panel = screen.getByTestId("bottom-panel");
    const handle = screen.getByTestId("bottom-panel-resize");
    expect(panel.style.height).toBe("200px");
    fireEvent.mouseDown(handle, { clientY: 640, button: 0 });
    fireEvent.mouseMove(document, { clientY: 540 });
    expect(panel.style.height).toBe("300px");
    // Not stored while dragging.
    expect(localStorage.getItem(PANEL_HEIGHT_KEY)).toBeNull();
    fireEvent.mouseMove(document, { clientY: -500 });
    fireEvent.mouseUp(document, { clientY: -500 });
    expect(panel.style.height).toBe("680px");
    expect(localStorage.getItem(PANEL_HEIGHT_KEY)).toBe("680");
    fireEvent.keyDown(handle, { key: "ArrowDown" });
    expect(panel.style.height).toBe("656px");
    expect(localStorage.getItem(PANEL_HEIGHT_KEY)).toBe("656");
  });

  it("starts at the kept height", async () => {
    localStorage.setItem(PANEL_HEIGHT_KEY, "333");
    await renderPanel();
    expect(screen.getByTestId("bottom-panel").style.height).toBe("333px");
  });
});
