import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { BrowserTabs, DesignPick } from "../src/api/browser";
import { BrowserView } from "../src/browser/BrowserView";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";

const flush = () => act(async () => {});
const TAB = {
  childLabel: "embed-ext-1",
  url: "http://127.0.0.1:5173/",
  title: "",
  ownerSessionId: null,
  blank: false,
  dormant: false,
  pinned: false,
  tunnelHost: null,
};
const PICK: DesignPick = {
  label: "embed-ext-1",
  selector: '[data-testid="save"]',
  chain: { segs: ["main", "form", "button#save"], curIdx: 2 },
  rect: { x: 10, y: 20, w: 80, h: 30 },
  dpr: 1,
  url: "http://127.0.0.1:5173/",
  html: "<button>Save</button>",
  css: { color: { color: "rgb(255, 0, 0)" } },
  react: { name: "SaveButton", source: "src/Save.tsx:12" },
  parents: [],
};

async function setup(handlers: Record<string, FakeHandler> = {}) {
  let tabs: BrowserTabs = { tabs: [], active: null };
  const fake = createFakeBridge("main", {
    browser_list_tabs: () => tabs,
    browser_open_host_window: () => null,
    browser_add_tab: () => {
      tabs = { tabs: [TAB], active: TAB.childLabel };
      return TAB.childLabel;
    },
    browser_console: () => ({ label: TAB.childLabel, backend: "injected", console: [{ level: "error", text: "boom", ts: 1, seq: 1 }] }),
    browser_network: () => ({
      label: TAB.childLabel,
      backend: "injected",
      coverage: "fetch / XMLHttpRequest only",
      network: [{ type: "fetch", url: "/api", method: "GET", ts: 1, seq: 2 }],
    }),
    list_background_images: () => [],
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <BrowserView />
    </I18nProvider>,
  );
  await flush();
  return fake;
}

describe("browser view", () => {
  it("opens the browser window before adding the tab, then lists the tab and its console and requests", async () => {
    const fake = await setup();
    expect(screen.getByTestId("browser-view").textContent).toContain("No tabs yet");
    fireEvent.change(screen.getByTestId("browser-url"), { target: { value: " http://127.0.0.1:5173/ " } });
    fireEvent.click(screen.getByTestId("browser-open"));
    await flush();
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === "browser_open_host_window" || c === "browser_add_tab");
    expect(order).toEqual(["browser_open_host_window", "browser_add_tab"]);
    expect(fake.calls.find((c) => c.cmd === "browser_add_tab")?.args).toEqual({ url: "http://127.0.0.1:5173/" });
    act(() => fake.emit("browser://tabs-changed", { tabs: [TAB], active: TAB.childLabel }));
    expect(screen.getByTestId("browser-tab-embed-ext-1").textContent).toContain("shown");
    fireEvent.click(screen.getByTestId("browser-console-refresh"));
    await flush();
    expect(screen.getByTestId("browser-console").textContent).toContain("boom");
    fireEvent.click(screen.getByTestId("browser-network-refresh"));
    await flush();
    expect(screen.getByTestId("browser-network").textContent).toContain("GET /api — pending");
  });

  it("shows a picked element with a description for an agent, and back-end errors as they are", async () => {
    const fake = await setup({
      browser_add_tab: () => {
        throw "会话浏览器宿主窗未就绪";
      },
      pty_list_active: () => [[7, "term-1"]],
      pty_write: () => null,
    });
    act(() => fake.emit("browser://design-pick", PICK));
    await flush();
    fireEvent.click(screen.getByTestId("browser-pick-send"));
    await flush();
    const written = fake.calls.find((c) => c.cmd === "pty_write")?.args;
    expect(written?.pid).toBe(7);
    expect(String(written?.data)).toContain('Element: [data-testid="save"]');
    expect(screen.getByTestId("browser-pick-selector").textContent).toBe('[data-testid="save"]');
    const brief = (screen.getByTestId("browser-pick-brief") as HTMLTextAreaElement).value;
    expect(brief).toContain("Element: [data-testid=\"save\"]");
    expect(brief).toContain("React: SaveButton src/Save.tsx:12");
    expect(brief).toContain("color: color: rgb(255, 0, 0)");
    fireEvent.change(screen.getByTestId("browser-url"), { target: { value: "x" } });
    fireEvent.click(screen.getByTestId("browser-open"));
    await flush();
    expect(screen.getByTestId("browser-error").textContent).toContain("The session browser's host window is not ready");
  });

  it("opens a tab through a saved host, remembers a device per site, lists downloads and takes a picture", async () => {
    const fake = await setup({
      list_remote_hosts: () => [{ id: "h-1", alias: "dev-box", hostname: "10.0.0.2", port: 22, username: "u" }],
      browser_device_presets: () => [{ id: "iphone15pro", label: "iPhone 15 Pro", width: 393, height: 852, dpr: 3, mobile: true }],
      browser_set_device: () => ({ ok: true }),
      browser_set_device_pref: () => null,
      capture_url_screenshot: () => "data:image/png;base64,iVBORw0KGgo=",
      fetch_url_preview: () => null,
    });
    fireEvent.change(screen.getByTestId("browser-host"), { target: { value: "h-1" } });
    fireEvent.change(screen.getByTestId("browser-url"), { target: { value: "http://localhost:3000/" } });
    fireEvent.click(screen.getByTestId("browser-open"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "browser_add_tab")?.args).toEqual({ url: "http://localhost:3000/", remoteHostId: "h-1" });
    act(() => fake.emit("browser://tabs-changed", { tabs: [{ ...TAB, tunnelHost: "h-1" }], active: TAB.childLabel }));
    expect(screen.getByTestId("browser-tab-embed-ext-1").textContent).toContain("via dev-box");

    fireEvent.change(screen.getByTestId("browser-device"), { target: { value: "iphone15pro" } });
    await flush();
    expect(fake.calls.filter((c) => c.cmd.startsWith("browser_set_device")).map((c) => [c.cmd, c.args])).toEqual([
      ["browser_set_device", { label: "embed-ext-1", device: "iphone15pro" }],
      ["browser_set_device_pref", { url: TAB.url, device: "iphone15pro" }],
    ]);

    const started = { fileName: "report.csv", label: TAB.childLabel, path: "/d/report (1).csv", phase: "started", url: "http://h/report.csv" };
    act(() => fake.emit("browser://download", started));
    expect(screen.getByTestId("browser-downloads").textContent).toContain("downloading report.csv");
    act(() => fake.emit("browser://download", { ...started, fileName: "report (1).csv", phase: "finished", success: true }));
    const lines = screen.getByTestId("browser-downloads").querySelectorAll("li");
    expect(lines.length).toBe(1);
    expect(lines[0]!.textContent).toContain("saved report (1).csv");

    fireEvent.change(screen.getByTestId("browser-preview-url"), { target: { value: "http://127.0.0.1:5173/" } });
    fireEvent.click(screen.getByTestId("browser-preview-shot-take"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "capture_url_screenshot")?.args).toEqual({ url: "http://127.0.0.1:5173/" });
    expect(screen.getByTestId("browser-preview-shot").getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
  });
});

describe("browser windows", () => {
  const renderRoute = async (hash: string, handlers: Record<string, FakeHandler>) => {
    window.location.hash = hash;
    const fake = createFakeBridge("preview-ext-main", handlers);
    setFallbackBridge(fake);
    const { App } = await import("../src/app/App");
    render(
      <I18nProvider initialLanguage="en">
        <App />
      </I18nProvider>,
    );
    await flush();
    return fake;
  };

  it("the browser window draws its tabs and loads a typed address into the active one", async () => {
    const fake = await renderRoute("#/extframe", {
      browser_list_tabs: () => ({ tabs: [TAB], active: TAB.childLabel }),
      browser_tab_menu_prewarm: () => null,
      browser_load_url: () => null,
      browser_tab_menu: () => null,
    });
    expect(screen.getByTestId("frame-tab-embed-ext-1").getAttribute("aria-selected")).toBe("true");
    fireEvent.change(screen.getByTestId("frame-address"), { target: { value: "example.com" } });
    fireEvent.submit(screen.getByTestId("frame-address"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "browser_load_url")?.args).toEqual({ childLabel: "embed-ext-1", url: "example.com" });
    fireEvent.contextMenu(screen.getByTestId("frame-tab-embed-ext-1"));
    await flush();
    const menu = fake.calls.find((c) => c.cmd === "browser_tab_menu")?.args.payload as Record<string, unknown>;
    expect(menu).toMatchObject({ childLabel: "embed-ext-1", canCloseOthers: false, canCloseRight: false });
  });

  it("the tab menu acts on the staged tab and hides itself", async () => {
    const fake = await renderRoute("#/extmenu", {
      browser_tab_menu_payload: () => ({ ...TAB, x: 10, y: 20, hasOwner: false, canCloseOthers: true, canCloseRight: false, canReopenClosed: false }),
      browser_tab_menu_show: () => null,
      browser_close_tab: () => null,
      browser_tab_menu_close: () => null,
    });
    expect(fake.calls.find((c) => c.cmd === "browser_tab_menu_show")?.args).toMatchObject({ x: 10, y: 20 });
    fireEvent.click(screen.getByRole("menuitem", { name: "Close" }));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "browser_close_tab")?.args).toEqual({ childLabel: "embed-ext-1" });
    expect(fake.calls.find((c) => c.cmd === "browser_tab_menu_close")?.args).toEqual({ focusHost: true });
  });

  it("a preview window frames only web pages", async () => {
    await renderRoute(`#/preview?url=${encodeURIComponent("http://127.0.0.1:5173/a b")}`, {});
    expect(screen.getByTestId("preview-window").querySelector("iframe")?.getAttribute("src")).toBe("http://127.0.0.1:5173/a b");
  });
});
