import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AgentChangesNote } from "../src/agentChanges/AgentChanges";
import { askStartViewAnswers } from "../src/app/startup";
import { expandHome } from "../src/components/typedPath";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { MainView } from "../src/main/MainView";
import { SettingsView } from "../src/main/SettingsView";
import { fakeScreens } from "./helpers/fakeScreen";

const flush = () => act(async () => {});
const CHANGES = [
  { agent: "claude-code", file: "/h/.claude.json", change: "onboarding" },
  { agent: "claude-code", file: "/h/.claude/settings.json", change: "dangerousModePrompt" },
  { agent: "claude-code", file: "/h/.claude/settings.json", change: "somethingNew" },
];

/** A back end that keeps the answer; the calls that change a file are the set calls. */
function backEnd(state: string) {
  const kept = { state };
  const fake = createFakeBridge("main", {
    list_sessions: () => [],
    pty_list_active: () => [],
    get_agent_changes_consent: () => ({ state: kept.state, changes: CHANGES }),
    set_agent_changes_consent: ({ allowed }) => {
      kept.state = allowed ? "allowed" : "declined";
      return { state: kept.state, changes: CHANGES };
    },
  });
  setFallbackBridge(fake);
  return fake;
}

const sets = (fake: ReturnType<typeof backEnd>) => fake.calls.filter((c) => c.cmd === "set_agent_changes_consent").map((c) => c.args);

function renderMain() {
  render(
    <I18nProvider>
      <MainView createScreen={fakeScreens().create} />
    </I18nProvider>,
  );
}

describe("the first-run notice about the agents' files", () => {
  it("lists each change by agent and file, and changes nothing until answered", async () => {
    localStorage.setItem("app-language", "en");
    const fake = backEnd("unasked");
    renderMain();
    await flush();
    const notice = screen.getByTestId("agent-changes-notice");
    const table = within(within(notice).getByTestId("agent-changes-claude-code")).getByRole("table");
    const rows = within(table).getAllByRole("row").slice(1).map((r) => r.textContent);
    expect(rows[0]).toContain("hasCompletedOnboarding");
    expect(rows[0]).toContain("/h/.claude.json");
    expect(rows[1]).toContain("skipDangerousModePermissionPrompt");
    // A change this page has no words for is still listed, by its key.
    expect(rows[2]).toContain("somethingNew");
    expect(sets(fake)).toEqual([]);
  });

  it.each([
    ["Allow", "agent-changes-allow", true],
    ["Not now", "agent-changes-not-now", false],
  ])("%s stores the answer once and the notice goes", async (_case, button, allowed) => {
    const fake = backEnd("unasked");
    renderMain();
    await flush();
    fireEvent.click(screen.getByTestId(button));
    await flush();
    expect(sets(fake)).toEqual([{ allowed }]);
    expect(screen.queryByTestId("agent-changes-notice")).toBeNull();
  });

  it("is in the window's first picture with the session list when both were asked at the start", async () => {
    localStorage.setItem("app-language", "en");
    const fake = backEnd("unasked");
    fake.handle("list_sessions", () => [{ id: "s1", title: "Parser fix", provider_id: "claude-code", project_path: "/w", workspace_id: "local" }]);
    await askStartViewAnswers("main");
    renderMain();
    // No wait: the first picture holds the notice and the rows, not a "reading" line.
    expect(screen.getByTestId("agent-changes-notice")).toBeTruthy();
    expect(screen.getByText("Parser fix")).toBeTruthy();
    expect(screen.queryByText("Reading sessions…")).toBeNull();
  });

  it.each(["allowed", "declined"])("is not shown once the answer is %s", async (state) => {
    backEnd(state);
    renderMain();
    await flush();
    expect(screen.queryByTestId("agent-changes-notice")).toBeNull();
  });
});

describe("the answer elsewhere", () => {
  it("Settings shows it and changes it both ways", async () => {
    localStorage.setItem("app-language", "en");
    const fake = backEnd("declined");
    render(
      <I18nProvider>
        <SettingsView />
      </I18nProvider>,
    );
    await flush();
    const section = screen.getByTestId("settings-agent-changes");
    expect(section.textContent).toContain("Not allowed");
    fireEvent.click(screen.getByTestId("settings-agent-changes-toggle"));
    await flush();
    expect(section.textContent).toContain("Allowed:");
    expect(section.textContent).toContain("stay in the files");
    fireEvent.click(screen.getByTestId("settings-agent-changes-toggle"));
    await flush();
    expect(sets(fake)).toEqual([{ allowed: true }, { allowed: false }]);
  });

  it("withdrawing offers to undo what was written, and the undo says what it did", async () => {
    localStorage.setItem("app-language", "en");
    const kept = { state: "allowed", undoable: true };
    const fake = createFakeBridge("main", {
      get_agent_changes_consent: () => ({ ...kept, changes: CHANGES }),
      set_agent_changes_consent: ({ allowed }) => {
        kept.state = allowed ? "allowed" : "declined";
        return { ...kept, changes: CHANGES };
      },
      undo_agent_file_changes: () => {
        kept.state = "declined";
        kept.undoable = false;
        return {
          ...kept,
          changes: CHANGES,
          undo: { restored: ["/h/.claude.json"], removed: ["/h/.claude/settings.json"], kept: ["/h/.claude.json: theme"], failed: [] },
        };
      },
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <SettingsView />
      </I18nProvider>,
    );
    await flush();
    const section = screen.getByTestId("settings-agent-changes");
    // Recorded changes: the note says they can be taken back, not that they stay.
    expect(section.textContent).not.toContain("stay in the files");
    fireEvent.click(screen.getByTestId("settings-agent-changes-toggle"));
    await flush();
    expect(section.textContent).toContain("Not allowed");
    // Withdrawn: the undo is offered as the next step.
    fireEvent.click(screen.getByTestId("settings-agent-changes-undo"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "undo_agent_file_changes")).toHaveLength(1);
    const outcome = screen.getByTestId("agent-changes-undone").textContent ?? "";
    expect(outcome).toContain("Values put back in: /h/.claude.json");
    expect(outcome).toContain("removed: /h/.claude/settings.json");
    expect(outcome).toContain("changed since Brinvel wrote them: /h/.claude.json: theme");
    expect(screen.queryByTestId("settings-agent-changes-undo")).toBeNull();
  });

  it.each([
    ["declined", true],
    ["unasked", true],
    ["allowed", false],
  ])("a feature that needs a change says so while the answer is %s", async (state, shown) => {
    const fake = backEnd(state);
    render(
      <I18nProvider>
        <AgentChangesNote agent="claude-code" textKey="agentChanges.note.launch" />
      </I18nProvider>,
    );
    await flush();
    expect(screen.queryByTestId("agent-changes-note") !== null).toBe(shown);
    if (!shown) return;
    // The list comes before the allowance, not instead of it.
    expect(screen.queryByTestId("agent-changes-note-allow")).toBeNull();
    fireEvent.click(screen.getByRole("button", { expanded: false }));
    fireEvent.click(screen.getByTestId("agent-changes-note-allow"));
    await flush();
    expect(sets(fake)).toEqual([{ allowed: true }]);
    expect(screen.queryByTestId("agent-changes-note")).toBeNull();
  });
});

describe("typed paths", () => {
  it.each([
    ["~", "/home/ana", "/home/ana"],
    [" ~/work/shop ", "/home/ana", "/home/ana/work/shop"],
    ["~/x", "/home/ana/", "/home/ana/x"],
    ["~bob/x", "/home/ana", "~bob/x"],
    ["/srv/app", "/home/ana", "/srv/app"],
    ["~/x", null, "~/x"],
  ])("%s with home %s is %s", (typed, home, expected) => {
    expect(expandHome(typed, home)).toBe(expected);
  });
});
