import { act, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactElement } from "react";
import { describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { lazyView, type LazyView } from "../src/main/lazyView";
import { MainView } from "../src/main/MainView";
import { groupedViews, isViewBuilt, VIEW_GROUPS, VIEWS, type ViewRegistration } from "../src/main/views";
import { commandList } from "./helpers/commands";
import { fakeScreens } from "./helpers/fakeScreen";

const NOT_BUILT = "即将推出";
const NOT_AVAILABLE = "此视图在当前版本中尚不可用。";

async function renderMain(listCommands?: FakeHandler) {
  const fake = createFakeBridge("main", {
    ...(listCommands ? { list_commands: listCommands } : {}),
    list_sessions: () => [],
    pty_list_active: () => [],
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider>
      <MainView createScreen={fakeScreens().create} />
    </I18nProvider>,
  );
  await act(async () => {});
  return fake;
}

const railItem = (id: string) => screen.getByTestId(`rail-item-${id}`);
const built = (id: string) => railItem(id).getAttribute("data-built");
const paletteNote = (id: string) => {
  fireEvent.keyDown(window, { key: "k", ctrlKey: true });
  const note = within(screen.getByTestId(`palette-option-${id}`)).queryByText(NOT_BUILT);
  fireEvent.keyDown(window, { key: "k", ctrlKey: true });
  return note !== null;
};

describe("view registry", () => {
  it("has one entry per id, each with its texts in the rail's order", () => {
    const ids = VIEWS.map((v) => v.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids[0]).toBe("projects");
    expect(ids.at(-1)).toBe("settings");
  });

  it.each([
    ["no component", { id: "x", titleKey: "view.chat.title", descriptionKey: "view.chat.description" }, undefined, false],
    ["a component and the list unknown", { ...VIEWS[0]!, capability: ["a"] }, null, true],
    ["a component and the list still on its way", { ...VIEWS[0]!, capability: ["a"] }, undefined, true],
    ["a component and every command listed", { ...VIEWS[0]!, capability: ["a", "b"] }, ["a", "b", "c"], true],
    ["a component and one command missing", { ...VIEWS[0]!, capability: ["a", "b"] }, ["a"], false],
    ["a component that needs no command", { ...VIEWS[0]!, capability: undefined }, [], true],
  ] as const)("a view with %s", (_case, view, names, expected) => {
    const caps =
      names === null || names === undefined
        ? names
        : new Map(commandList(names).map((row) => [row.name, { ...row, kind: "inline" as const }]));
    expect(isViewBuilt(view, caps)).toBe(expected);
  });
});

describe("the rail's groups", () => {
  it("hold every view exactly once, with the views yet to come already placed", () => {
    const shown = groupedViews().flatMap((g) => g.views.map((v) => v.id));
    expect([...shown].sort()).toEqual(VIEWS.map((v) => v.id).sort());
    const named = VIEW_GROUPS.flatMap((g) => g.views);
    expect(new Set(named).size).toBe(named.length);
    expect(VIEW_GROUPS.find((g) => g.views.includes("usage"))?.id).toBe("agents");
  });

  it("put a view no group names into the last group", () => {
    const extra: ViewRegistration = { id: "newcomer", titleKey: "view.chat.title", descriptionKey: "view.chat.description" };
    const groups = groupedViews([...VIEWS, extra]);
    expect(groups.at(-1)!.views.map((v) => v.id)).toContain("newcomer");
  });

  it("fold, keep the fold, still show the active view, and arrows skip what is folded", async () => {
    await renderMain();
    const rail = screen.getByRole("navigation");
    fireEvent.click(screen.getByTestId("rail-group-toggle-configure"));
    expect(screen.queryByTestId("rail-item-mcp")).toBeNull();
    expect(screen.getByTestId("rail-group-toggle-configure").getAttribute("aria-expanded")).toBe("false");
    expect(JSON.parse(localStorage.getItem("rail-folded-groups")!)).toEqual(["configure"]);
    // From Quota (the last view of its group) the next view down is Remote hosts.
    fireEvent.click(railItem("quota"));
    fireEvent.keyDown(railItem("quota"), { key: "ArrowDown" });
    expect(screen.getByTestId("view-remote")).toBeTruthy();
    // The palette still reaches a folded view, which then shows in its folded group.
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    fireEvent.click(screen.getByTestId("palette-option-mcp"));
    expect(within(rail).getByTestId("rail-item-mcp").getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByTestId("rail-item-proxies")).toBeNull();
    fireEvent.click(screen.getByTestId("rail-group-toggle-configure"));
    expect(screen.getByTestId("rail-item-proxies")).toBeTruthy();
  });
});

describe("views whose commands the back end lacks", () => {
  // Every command the built views need, except the terminals'.
  const withoutTerminals = () => commandList(["list_sessions", "detect_all_tools_cached", "pty_list_active"]);

  it("are marked not built in the rail and the palette, and show what they will do instead", async () => {
    const fake = await renderMain(withoutTerminals);
    expect(built("terminals")).toBe("false");
    expect(railItem("terminals").textContent).toContain(NOT_BUILT);
    expect(paletteNote("terminals")).toBe(true);
    for (const id of ["projects", "agents", "settings"]) {
      expect(built(id)).toBe("true");
      expect(railItem(id).textContent).not.toContain(NOT_BUILT);
      expect(paletteNote(id)).toBe(false);
    }

    fireEvent.click(railItem("terminals"));
    const panel = screen.getByTestId("view-terminals");
    expect(panel.textContent).toContain(NOT_AVAILABLE);
    expect(within(panel).queryByTestId("terminal-panel")).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === "pty_spawn")).toEqual([]);
  });

  it("views with no component are marked whatever the list says", async () => {
    await renderMain(() => commandList(["list_sessions", "pty_spawn", "chat_send", "git_status"]));
    for (const id of ["profiles", "git", "remote", "sync"]) {
      expect(built(id)).toBe("false");
      expect(paletteNote(id)).toBe(true);
    }
    expect(built("terminals")).toBe("true");
  });

  it("a back end that cannot list its commands gets every built view, unmarked", async () => {
    const fake = await renderMain();
    expect(fake.calls.some((c) => c.cmd === "list_commands")).toBe(true);
    for (const id of ["projects", "terminals", "agents", "settings"]) expect(built(id)).toBe("true");
    fireEvent.click(railItem("terminals"));
    expect(within(screen.getByTestId("view-terminals")).getByTestId("terminal-panel")).toBeTruthy();
  });
});

describe("views fetched on first use", () => {
  const NOW_LOADING = "正在载入…";
  const LOAD_FAILED = "此视图未能载入。";

  it("shows the loading text, then the view; a second showing needs no fetch", async () => {
    let fetches = 0;
    let arrive: (c: () => ReactElement) => void = () => {};
    const View = lazyView(() => {
      fetches += 1;
      return new Promise((resolve) => (arrive = resolve));
    });
    const { unmount } = render(
      <I18nProvider>
        <View />
      </I18nProvider>,
    );
    expect(screen.getByText(NOW_LOADING)).toBeTruthy();
    await act(async () => arrive(() => <p>the view itself</p>));
    expect(screen.getByText("the view itself")).toBeTruthy();
    expect(screen.queryByText(NOW_LOADING)).toBeNull();
    unmount();
    render(
      <I18nProvider>
        <View />
      </I18nProvider>,
    );
    expect(screen.getByText("the view itself")).toBeTruthy();
    expect(fetches).toBe(1);
  });

  it("says in words when the code did not arrive and fetches it again when asked", async () => {
    const attempts: ((c: () => ReactElement) => void)[] = [];
    const failures: ((e: Error) => void)[] = [];
    const View = lazyView(
      () =>
        new Promise((resolve, reject) => {
          attempts.push(resolve);
          failures.push(reject);
        }),
    );
    render(
      <I18nProvider>
        <View />
      </I18nProvider>,
    );
    await act(async () => failures[0]!(new TypeError("Importing a module script failed.")));
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain(LOAD_FAILED);
    expect(alert.textContent).not.toContain("Importing");
    fireEvent.click(within(alert).getByRole("button"));
    expect(screen.getByText(NOW_LOADING)).toBeTruthy();
    expect(attempts).toHaveLength(2);
    await act(async () => attempts[1]!(() => <p>arrived on the second try</p>));
    expect(screen.getByText("arrived on the second try")).toBeTruthy();
  });

  it("every view but the start view and the terminals is fetched on first use, and its code gives a component", async () => {
    const fetched = VIEWS.filter((v) => v.component && "load" in v.component);
    expect(fetched.map((v) => v.id)).not.toContain(VIEWS[0]!.id);
    expect(fetched.length).toBeGreaterThan(20);
    for (const v of fetched) expect(typeof (await (v.component as LazyView).load())).toBe("function");
  });
});
