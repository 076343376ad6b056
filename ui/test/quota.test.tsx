import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { QuotaAccountView } from "../src/api/quota";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { QuotaView } from "../src/quota/QuotaView";
import { readStored, settingsRows } from "./helpers/settings";

const flush = () => act(async () => {});

const base: QuotaAccountView = {
  accountKey: "claude-code:ann@x.test",
  toolId: "claude-code",
  email: "ann@x.test",
  plan: "max",
  profileId: null,
  meters: [
    { id: "claude:5h", label: "5 小时", kind: "window", entitlement: "limited", usedPercent: 91, resetsAt: "2030-01-01T00:00:00Z", countsTowardHealth: true },
    { id: "codex:credits", label: "Credits", kind: "credits", entitlement: "unlimited", countsTowardHealth: false },
  ],
  lastSuccessAt: "2026-01-01 10:00:00",
  errorKind: null,
  statusCode: 200,
  lastError: null,
  lastProbeAt: "2026-01-01 10:00:00",
  nextProbeAt: "2026-01-01 10:10:00",
  consecutiveErrors: 0,
  refreshExpiresAt: null,
  linkedProfileIds: [],
  quotaEnrolled: true,
  quotaEnrollable: false,
};

async function setup(accounts: QuotaAccountView[], handlers: Record<string, FakeHandler> = {}) {
  let monitor = "false";
  const fake = createFakeBridge("main", {
    list_quota_accounts: () => accounts,
    list_quota_tool_capabilities: () => [{ toolId: "codex", displayName: "Codex", enabled: true, canProbeInactive: false }],
    get_setting: (args) => readStored((args as { key: string }).key, { "quota.monitorEnabled": monitor }),
    set_setting: (args) => {
      monitor = String((args as { value: string }).value);
      return null;
    },
    run_quota_check_now: () => 1,
    set_quota_account_enrolled: () => null,
    set_quota_tool_enabled: () => null,
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <QuotaView />
    </I18nProvider>,
  );
  await flush();
  return fake;
}

describe("quota page", () => {
  it("shows each account's meters, reset time and last probe", async () => {
    const failing = { ...base, accountKey: "minimax:profile:p1", toolId: "minimax", email: null, meters: [], errorKind: "rateLimited" as const, consecutiveErrors: 2, lastError: "MiniMax 额度接口返回 429: {}", linkedProfileIds: ["p1"], quotaEnrollable: true };
    await setup([base, failing]);
    const cards = screen.getAllByTestId("quota-account") as [HTMLElement, HTMLElement];
    expect(cards).toHaveLength(2);
    const meters = within(cards[0]).getAllByTestId("quota-meter") as [HTMLElement, HTMLElement];
    expect(meters[0].textContent).toContain("91% used");
    expect(meters[0].textContent).toContain("Resets");
    expect(meters[1].textContent).toContain("Unlimited");
    expect(within(cards[0]).getByTestId("quota-probe").textContent).toContain("succeeded");
    expect(within(cards[1]).getByTestId("quota-probe").textContent).toContain("failed (2 in a row) · rate limited");
    expect(within(cards[1]).getByText("MiniMax 额度接口返回 429: {}")).toBeTruthy();
    expect((within(cards[0]).getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);
  });

  it("paints each part as it answers: a slow account list keeps neither the tools nor the switch waiting", async () => {
    let release: (list: QuotaAccountView[]) => void = () => undefined;
    const pending = new Promise<QuotaAccountView[]>((resolve) => (release = resolve));
    await setup([], { list_quota_accounts: () => pending, ...settingsRows({ "quota.monitorEnabled": "true" }) });
    // The account list has not answered: the tools and the monitor switch are already there.
    expect((screen.getByTestId("quota-tool-codex") as HTMLInputElement).checked).toBe(true);
    expect((screen.getByTestId("quota-monitor") as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("Reading accounts…")).toBeTruthy();
    expect(screen.queryAllByTestId("quota-account")).toHaveLength(0);
    await act(async () => release([base]));
    expect(screen.queryByText("Reading accounts…")).toBeNull();
    expect(screen.getAllByTestId("quota-account")).toHaveLength(1);
  });

  it("check now, enrolment and the monitor switch call their rows", async () => {
    const linked = { ...base, linkedProfileIds: ["p1", "p2"], quotaEnrollable: true };
    const fake = await setup([linked]);
    fireEvent.click(screen.getByTestId("quota-check-now"));
    await flush();
    expect(screen.getByRole("status").textContent).toBe("This round probed 1 account(s).");
    fireEvent.click(within(screen.getByTestId("quota-account")).getByRole("checkbox"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "set_quota_account_enrolled")?.args).toEqual({ profileIds: ["p1", "p2"], enrolled: false });
    fireEvent.click(screen.getByTestId("quota-monitor"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "set_setting")?.args).toEqual({ key: "quota.monitorEnabled", value: "true" });
    expect((screen.getByTestId("quota-monitor") as HTMLInputElement).checked).toBe(true);
  });
});
