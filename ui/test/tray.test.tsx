import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Capabilities, CommandInfo } from "../src/api/capabilities";
import { trayRecents, useTrayActions } from "../src/desktop/useTrayActions";
import type { Session } from "../src/sessions/types";
import { createFakeBridge, setFallbackBridge, type FakeBridge } from "../src/ipc/bridge";

const withTray: Capabilities = new Map<string, CommandInfo>([
  ["rebuild_tray_menu", { name: "rebuild_tray_menu", kind: "inline", args: ["locale", "activeProvider"] }],
]);

function Probe(props: { language: string; caps: Capabilities | undefined; openView: (id: string) => void; newSession: () => void }) {
  useTrayActions(props);
  return null;
}

function setup(caps: Capabilities, language = "zh-CN") {
  const fake: FakeBridge = createFakeBridge("main", {
    rebuild_tray_menu: () => null,
    list_sessions: () => [session("a", "/w/shop", "2026-12-01"), session("b", "/w/shop", "2026-12-03")],
    update_tray_recent_sessions: () => null,
    update_tray_recent_projects: () => null,
  });
  setFallbackBridge(fake);
  const openView = vi.fn();
  const newSession = vi.fn();
  const view = render(<Probe language={language} caps={caps} openView={openView} newSession={newSession} />);
  const rerender = (lang: string) =>
    view.rerender(<Probe language={lang} caps={caps} openView={openView} newSession={newSession} />);
  return { fake, openView, newSession, rerender };
}

function session(id: string, project_path: string | null, updated_at: string): Session {
  return { id, title: `title ${id}`, project_path, updated_at } as Session;
}

afterEach(cleanup);

describe("tray actions", () => {
  it.each([
    ["tray:new-session", null, "newSession", undefined],
    ["tray:open-settings", null, "openView", "settings"],
    ["tray:activate-session", "sid-4", "openView", "projects"],
    ["tray:open-workspace", "/home/me/shop", "openView", "projects"],
  ])("%s reaches the window", (event, payload, action, arg) => {
    const t = setup(null);
    act(() => t.fake.emit(event, payload));
    const fn = action === "newSession" ? t.newSession : t.openView;
    expect(fn).toHaveBeenCalledTimes(1);
    if (arg !== undefined) expect(fn).toHaveBeenCalledWith(arg);
  });

  it("rebuilds the tray in the interface's language with the last chosen agent", async () => {
    const t = setup(withTray);
    await act(async () => {});
    expect(t.fake.calls).toEqual([
      { cmd: "rebuild_tray_menu", args: { locale: "zh-CN", activeProvider: "claude-code" } },
      { cmd: "list_sessions", args: {} },
      {
        cmd: "update_tray_recent_sessions",
        args: { items: [{ id: "b", title: "title b" }, { id: "a", title: "title a" }] },
      },
      { cmd: "update_tray_recent_projects", args: { items: [{ path: "/w/shop", name: "shop" }] } },
    ]);
    act(() => t.fake.emit("tray:switch-provider", "codex"));
    t.rerender("en");
    await act(async () => {});
    expect(t.fake.calls[4]).toEqual({ cmd: "rebuild_tray_menu", args: { locale: "en", activeProvider: "codex" } });
  });

  it("orders the recent lists and keeps one entry per project", () => {
    const sessions = Array.from({ length: 12 }, (_, i) =>
      session(`s${i}`, i % 2 ? `C:\\code\\p${i}` : null, `2026-12-${String(10 + i).padStart(2, "0")}`),
    );
    sessions.push(session("dup", "C:\\code\\p11", "2026-01-01"));
    const r = trayRecents(sessions);
    expect(r.sessions.map((s) => s.id)).toEqual(["s11", "s10", "s9", "s8", "s7"]);
    expect(r.projects).toEqual([
      { path: "C:\\code\\p11", name: "p11" },
      { path: "C:\\code\\p9", name: "p9" },
      { path: "C:\\code\\p7", name: "p7" },
      { path: "C:\\code\\p5", name: "p5" },
      { path: "C:\\code\\p3", name: "p3" },
      { path: "C:\\code\\p1", name: "p1" },
    ]);
  });

  it("leaves a back end without the row alone, and stops listening when gone", async () => {
    const t = setup(new Map());
    await act(async () => {});
    expect(t.fake.calls).toEqual([]);
    expect(t.fake.listenerCount("tray:new-session")).toBe(1);
    cleanup();
    expect(t.fake.listenerCount("tray:new-session")).toBe(0);
  });
});
