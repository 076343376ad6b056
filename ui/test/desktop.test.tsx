import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { SECRET_MASK, type NotificationConfig } from "../src/desktop/api";
import { MemoryView } from "../src/desktop/MemoryView";
import { NotificationSettings } from "../src/desktop/NotificationSettings";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { SettingsView } from "../src/main/SettingsView";
import { commandList } from "./helpers/commands";
import { settingsRows } from "./helpers/settings";

const flush = () => act(async () => {});

function channel(id: number, over: Partial<NotificationConfig>): NotificationConfig {
  return {
    id,
    name: `c${id}`,
    provider: "slack",
    webhook_url: "https://hooks.example/x",
    secret: "",
    enabled: true,
    events: ["answer_done"],
    long_running_threshold: 600,
    template: "",
    created_at: "2024-01-01 10:00:00",
    updated_at: "2024-01-01 10:00:00",
    ...over,
  };
}

const MAIL = channel(1, { name: "Mailbox", provider: "email", webhook_url: "smtps://me@x.org@smtp.x.org", secret: SECRET_MASK });
const SLACK = channel(2, { name: "Team", enabled: false, events: ["quota_low"] });

async function setup(handlers: Record<string, FakeHandler> = {}) {
  const fake = createFakeBridge("main", {
    list_notifications: () => [MAIL, SLACK],
    ...settingsRows({ notifications_enabled: "false" }),
    update_notification: () => null,
    create_notification: ({ input }) => ({ ...channel(3, input as Partial<NotificationConfig>) }),
    delete_notification: () => true,
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <NotificationSettings />
    </I18nProvider>,
  );
  await flush();
  return fake;
}

const callsOf = (fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }> }, cmd: string) =>
  fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe("notification settings", () => {
  it("shows the switches as stored and writes the one flipped", async () => {
    const fake = await setup();
    const master = screen.getByLabelText("Use notification channels") as HTMLInputElement;
    const desktop = screen.getByLabelText("Show desktop notifications") as HTMLInputElement;
    expect(master.checked).toBe(false);
    expect(desktop.checked).toBe(true);
    fireEvent.click(master);
    await flush();
    expect(callsOf(fake, "set_setting")).toEqual([{ key: "notifications_enabled", value: "true" }]);
  });

  it("edits an e-mail channel with the password masked and sends the mask back to keep it", async () => {
    const fake = await setup();
    fireEvent.click(within(screen.getByTestId("channel-1")).getByText("Edit"));
    const dialog = screen.getByTestId("channel-dialog");
    const password = within(dialog).getByLabelText("Mail password or app password") as HTMLInputElement;
    expect(password.type).toBe("password");
    expect(password.value).toBe(SECRET_MASK);
    expect(within(dialog).getByText(/saved password is not shown/)).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Inbox" } });
    fireEvent.click(within(dialog).getByText("Save"));
    await flush();
    const [update] = callsOf(fake, "update_notification");
    expect(update).toMatchObject({ id: 1, input: { name: "Inbox", secret: SECRET_MASK, provider: "email" } });
    expect(screen.queryByTestId("channel-dialog")).toBeNull();
  });

  it("adds a channel with its events and shows the back end's refusal as it is", async () => {
    let refuse = true;
    const fake = await setup({
      create_notification: ({ input }) => {
        if (refuse) throw "Webhook URL 不能为空";
        return channel(3, input as Partial<NotificationConfig>);
      },
    });
    fireEvent.click(screen.getByText("Add channel"));
    const dialog = screen.getByTestId("channel-dialog");
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Robot" } });
    fireEvent.click(within(dialog).getByLabelText("Quota running low"));
    fireEvent.click(within(dialog).getByLabelText("Session ended in an error"));
    fireEvent.click(within(dialog).getByText("Save"));
    await flush();
    expect(within(dialog).getByRole("alert").textContent).toBe("The webhook URL is empty");
    refuse = false;
    fireEvent.change(within(dialog).getByLabelText("Webhook address"), { target: { value: "https://h/x" } });
    fireEvent.click(within(dialog).getByText("Save"));
    await flush();
    const inputs = callsOf(fake, "create_notification").map((a) => a.input);
    expect(inputs[1]).toMatchObject({ name: "Robot", provider: "generic", webhook_url: "https://h/x", events: ["answer_done", "quota_low"] });
  });

  it("tests a channel from the list and from the form, showing the outcome", async () => {
    const fake = await setup({
      test_notification: ({ config }) =>
        (config as NotificationConfig).id === 1
          ? { ok: true, status: 250, elapsed_ms: 812, error: null }
          : { ok: false, status: null, elapsed_ms: 3, error: "HTTP 404: not found" },
    });
    fireEvent.click(within(screen.getByTestId("channel-1")).getByText("Send test"));
    await flush();
    expect(within(screen.getByTestId("channel-1")).getByTestId("channel-test-result").textContent).toBe(
      "Test sent (status 250, 812 ms)",
    );
    expect(callsOf(fake, "test_notification")[0]).toEqual({ config: MAIL });

    fireEvent.click(screen.getByText("Add channel"));
    const dialog = screen.getByTestId("channel-dialog");
    fireEvent.click(within(dialog).getByText("Send test"));
    await flush();
    expect(within(dialog).getByTestId("channel-test-result").textContent).toBe("Test failed: HTTP 404: not found (3 ms)");
    expect(callsOf(fake, "test_notification")[1]).toMatchObject({ config: { id: 0, created_at: "", updated_at: "" } });
  });

  it("switches a channel on and deletes one only after the question", async () => {
    const fake = await setup();
    fireEvent.click(within(screen.getByTestId("channel-2")).getByLabelText("Enabled"));
    await flush();
    expect(callsOf(fake, "update_notification")).toEqual([{ id: 2, input: { enabled: true } }]);
    fireEvent.click(within(screen.getByTestId("channel-2")).getByText("Delete"));
    expect(callsOf(fake, "delete_notification")).toEqual([]);
    fireEvent.click(screen.getByText("Keep"));
    fireEvent.click(within(screen.getByTestId("channel-2")).getByText("Delete"));
    const question = screen.getByText('Delete the notification channel "Team"?').parentElement!;
    fireEvent.click(within(question).getByText("Delete"));
    await flush();
    expect(callsOf(fake, "delete_notification")).toEqual([{ id: 2 }]);
  });

  it("is part of Settings only when the back end has the rows", async () => {
    for (const [names, shown] of [
      [["list_notifications", "test_notification"], true],
      [["get_all_settings"], false],
    ] as const) {
      setFallbackBridge(
        createFakeBridge("main", {
          list_commands: () => commandList(names),
          list_notifications: () => [],
          get_all_settings: () => ({}),
        }),
      );
      const view = render(
        <I18nProvider initialLanguage="zh-CN">
          <SettingsView />
        </I18nProvider>,
      );
      await flush();
      expect(screen.queryByTestId("notification-settings") !== null).toBe(shown);
      if (shown) expect(screen.getByText("通知")).toBeTruthy();
      view.unmount();
      const { resetCapabilities } = await import("../src/api/capabilities");
      resetCapabilities();
    }
  });
});

describe("memory view", () => {
  it("shows the figures and the candidates, and asks again with a new threshold", async () => {
    const fake = createFakeBridge("main", {
      get_memory_info: () => ({ available_memory: 4 * 2 ** 30, total_memory: 16 * 2 ** 30, usage_percent: 75 }),
      list_reclaim_candidates: ({ minMb }) => ({
        groups:
          minMb === 200
            ? [{ name: "Code", count: 3, commitMb: 1536, workingSetMb: 1536, pids: [1, 2, 3], windowTitles: [], blockedCount: 3, risky: true }]
            : [],
        ownCommitMb: 420,
        ownProcessCount: 0,
        shell: null,
      }),
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider initialLanguage="en">
        <MemoryView />
      </I18nProvider>,
    );
    await flush();
    expect(screen.getByTestId("memory-usage").textContent).toMatch(/^12(\.0)? GB of 16(\.0)? GB in use \(75\.0%\), 4(\.0)? GB available$/);
    const row = screen.getByText("Code").closest("tr")!;
    expect(within(row).getByText(/may hold unsaved work/)).toBeTruthy();
    expect(within(row).getByText("3")).toBeTruthy();
    expect(screen.getByTestId("memory-own").textContent).toBe("This program itself: 420 MB in 0 processes");
    fireEvent.change(screen.getByLabelText("List programs using at least this many MB"), { target: { value: "5000" } });
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "list_reclaim_candidates").map((c) => c.args)).toEqual([
      { minMb: 200 },
      { minMb: 5000 },
    ]);
    expect(screen.getByText("No program uses more than 5000 MB.")).toBeTruthy();
  });
});
