import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { ApprovalBypassSetting } from "../src/orchestration/ApprovalBypassSetting";
import { settingsRows } from "./helpers/settings";

const flush = () => act(async () => {});

function show(stored: Record<string, string>, language: "en" | "zh-CN" = "en") {
  const fake = createFakeBridge("main", settingsRows(stored));
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage={language}>
      <ApprovalBypassSetting />
    </I18nProvider>,
  );
  return fake;
}

describe("the leave for agents to skip approvals", () => {
  afterEach(cleanup);

  it("is off unless stored, says what it allows, and stores the person's choice", async () => {
    const stored: Record<string, string> = {};
    const fake = show(stored);
    await flush();
    const toggle = screen.getByTestId("settings-approval-bypass-toggle") as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    expect(screen.getByText(/keeps its own approvals/)).toBeTruthy();
    expect(screen.queryByRole("note")).toBeNull();
    fireEvent.click(toggle);
    await flush();
    expect(fake.calls.find((c) => c.cmd === "set_setting")?.args).toEqual({ key: "mcp.allowApprovalBypass", value: "true" });
    expect(toggle.checked).toBe(true);
    expect(screen.getByRole("note").textContent).toMatch(/any agent holding the workbench's token/);
    fireEvent.click(toggle);
    await flush();
    expect(stored["mcp.allowApprovalBypass"]).toBe("false");
    expect(toggle.checked).toBe(false);
  });

  it("shows a stored leave, in Chinese too", async () => {
    show({ "mcp.allowApprovalBypass": "true" }, "zh-CN");
    await flush();
    expect((screen.getByTestId("settings-approval-bypass-toggle") as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("代理启动的代理")).toBeTruthy();
  });
});
