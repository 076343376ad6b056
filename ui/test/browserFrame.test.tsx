import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BrowserFrame } from "../src/browser/BrowserFrame";
import { AI_MARK_MS } from "../src/browser/aiActivity";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";

const flush = () => act(async () => {});
const tab = (childLabel: string) => ({
  childLabel,
  url: "http://127.0.0.1:5173/",
  title: "",
  ownerSessionId: "sess-A",
  blank: false,
  dormant: false,
  pinned: false,
  tunnelHost: null,
});

afterEach(() => vi.useRealTimers());

describe("browser frame", () => {
  it("marks the tab an agent acts in until a few seconds after its last call", async () => {
    vi.useFakeTimers();
    const fake = createFakeBridge("preview-ext-main", {
      browser_list_tabs: () => ({ tabs: [tab("embed-ext-1"), tab("embed-ext-2")], active: "embed-ext-1" }),
      browser_tab_menu_prewarm: () => null,
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider initialLanguage="en">
        <BrowserFrame />
      </I18nProvider>,
    );
    await flush();
    expect(screen.queryByTestId("ai-activity")).toBeNull();
    act(() => fake.emit("browser://ai-activity", { kind: "act", childLabel: "embed-ext-2", tool: "browser_click" }));
    expect(screen.getByTestId("frame-tab-embed-ext-2").textContent).toContain("Agent at work · browser_click");
    expect(screen.getByTestId("frame-tab-embed-ext-1").textContent).not.toContain("Agent at work");
    // A later call keeps the mark and names the newest tool.
    act(() => vi.advanceTimersByTime(AI_MARK_MS - 500));
    act(() => fake.emit("browser://ai-activity", { kind: "act", childLabel: "embed-ext-2", tool: "browser_type" }));
    act(() => vi.advanceTimersByTime(AI_MARK_MS - 500));
    expect(screen.getByTestId("ai-activity").textContent).toBe("Agent at work · browser_type");
    act(() => vi.advanceTimersByTime(600));
    expect(screen.queryByTestId("ai-activity")).toBeNull();
  });
});
