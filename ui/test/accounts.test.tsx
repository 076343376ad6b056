import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ApiProfile, RotationConfig, RotationProfileMeta } from "../src/api/apiProfiles";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import {
  claudeLogins,
  clampRotation,
  expiryState,
  isRefreshExpired,
  orderEntries,
  profileLabel,
  withoutCode,
} from "../src/profiles/accountsLogic";
import { ProfilesView } from "../src/profiles/ProfilesView";

const flush = () => act(async () => {});

function profile(id: string, extra: Partial<ApiProfile> = {}): ApiProfile {
  return {
    id,
    name: `Account ${id}`,
    provider: "anthropic-oauth",
    api_key: "",
    base_url: "",
    is_active: false,
    tool_id: "claude-code",
    model: "",
    use_proxy: false,
    key_auth_type: "auto",
    auth_type: "oauth",
    oauth_payload: "enc:v1:sealed",
    workspace_id: "local",
    created_at: "2026-01-01 10:00:00",
    updated_at: "2026-01-01 10:00:00",
    ...extra,
  };
}

const config: RotationConfig = {
  workspace_id: "local",
  tool_id: "claude-code",
  enabled: false,
  max_switches_per_hour: 3,
  resume_prompt: "",
  preflight_check: true,
  proactive_enabled: false,
  proactive_threshold: 95,
};

describe("accounts and rotation logic", () => {
  it("recognises the refusal of an expired refresh token and reads it without its code", () => {
    const refusal = "[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 2026-01-01 10:00 过期。";
    expect(isRefreshExpired(refusal)).toBe(true);
    expect(withoutCode(refusal)).toBe("该账号的登录凭据按记录已于 2026-01-01 10:00 过期。");
    expect(isRefreshExpired("写入 .credentials.json 失败: disk full")).toBe(false);
    expect(withoutCode("plain")).toBe("plain");
  });

  it("keeps only Claude Code's local logins", () => {
    const all = [
      profile("a"),
      profile("key", { auth_type: "api_key" }),
      profile("codex", { tool_id: "codex" }),
      profile("remote", { workspace_id: "remote:h1" }),
    ];
    expect(claudeLogins(all).map((p) => p.id)).toEqual(["a"]);
  });

  it("tells how long an access token lasts", () => {
    const now = 1_000_000_000;
    const cases: [number | null, string][] = [
      [null, "unknown"],
      [now, "expired"],
      [now - 1, "expired"],
      [now + 3_599_999, "soon"],
      [now + 3_600_000, "valid"],
    ];
    for (const [at, want] of cases) expect(expiryState(at, now), String(at)).toBe(want);
  });

  it("bounds the rotation settings as the back end does", () => {
    const cases: [number, number, number, number][] = [
      [0, 10, 1, 50],
      [50, 120, 20, 99],
      [7.4, 80, 7, 80],
      [Number.NaN, Number.NaN, 1, 50],
    ];
    for (const [max, threshold, wantMax, wantThreshold] of cases) {
      const c = clampRotation({ ...config, max_switches_per_hour: max, proactive_threshold: threshold });
      expect([c.max_switches_per_hour, c.proactive_threshold]).toEqual([wantMax, wantThreshold]);
    }
  });

  it("numbers the rotation order as shown and names profiles in the log", () => {
    const meta: RotationProfileMeta[] = ["b", "a"].map((id) => ({
      profile_id: id,
      rotation_order: 9,
      rotation_enrolled: id === "a",
      state: "available",
      cooled_until: null,
      last_error: null,
      last_used_at: null,
    }));
    expect(orderEntries(meta)).toEqual([
      ["b", 0, false],
      ["a", 1, true],
    ]);
    expect(profileLabel("a", [profile("a")])).toBe("Account a");
    expect(profileLabel("0123456789abcdef", [])).toBe("01234567…");
    expect(profileLabel(null, [])).toBe("—");
  });
});

describe("the Claude accounts page", () => {
  function setup() {
    const calls: { cmd: string; args: unknown }[] = [];
    let profiles = [profile("a", { is_active: true, name: "ann@example.test" }), profile("b", { name: "bo@example.test" })];
    const fake = createFakeBridge("main", {
      list_api_profiles_in_workspace: () => profiles,
      check_env_conflicts: () => [],
      list_all_api_profiles_across_tools: () => [...profiles, profile("k", { auth_type: "api_key", name: "key" })],
      get_claude_auth_status: () => ({ mode: "oauth", hasOAuth: true, hasApiKey: false, currentBaseUrl: null }),
      get_claude_account_info: (args) => {
        const id = (args as { profileId?: string }).profileId;
        if (!id) return { email: "ann@example.test", plan: "max", expiresAt: Date.now() + 86_400_000 };
        return { email: `${id === "a" ? "ann" : "bo"}@example.test`, plan: "pro", expiresAt: id === "b" ? 1 : Date.now() + 86_400_000 };
      },
      switch_api_profile: (args) => {
        calls.push({ cmd: "switch", args });
        if (!(args as { force?: boolean }).force)
          throw "[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 2026-01-01 10:00 过期。";
        profiles = profiles.map((p) => ({ ...p, is_active: p.id === (args as { id: string }).id }));
        return null;
      },
      clear_claude_oauth_login_state: () => {
        calls.push({ cmd: "clear", args: {} });
        return null;
      },
      import_claude_oauth_as_profile: (args) => {
        calls.push({ cmd: "import", args });
        const p = profile("c", { name: (args as { name: string }).name });
        profiles = [...profiles, p];
        return p;
      },
      prepare_new_account_login: () => {
        calls.push({ cmd: "prepare", args: {} });
        return { claudeConfigDir: "/home/u/.claude", silentImported: false };
      },
      finalize_new_account_login: (args) => {
        calls.push({ cmd: "finalize", args });
        return profile("d");
      },
      abort_new_account_login: () => {
        calls.push({ cmd: "abort", args: {} });
        return null;
      },
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <ProfilesView />
      </I18nProvider>,
    );
    return calls;
  }

  async function openAccounts() {
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "Claude accounts" }));
    await flush();
  }

  it("lists the logins, and switches to an expired one only after asking", async () => {
    localStorage.setItem("app-language", "en");
    const calls = setup();
    await openAccounts();
    const rows = screen.getAllByTestId("account-row");
    expect(rows).toHaveLength(2);
    expect(screen.getByTestId("accounts-current").textContent).toContain("ann@example.test");
    expect(rows[1]!.textContent).toContain("access token expired");
    fireEvent.click(within(rows[1]!).getByText("Use"));
    await flush();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("过期");
    expect(dialog.textContent).not.toContain("OAUTH_REFRESH_EXPIRED");
    fireEvent.click(within(dialog).getByText("Switch anyway"));
    await flush();
    expect(calls.map((c) => c.args)).toEqual([{ id: "b" }, { id: "b", force: true }]);
    expect(within(screen.getAllByTestId("account-row")[1]!).getByText("In use")).toBeTruthy();
  });

  it("logs out after confirming, and imports the current login under a name", async () => {
    localStorage.setItem("app-language", "en");
    const calls = setup();
    await openAccounts();
    fireEvent.click(screen.getByRole("button", { name: "Log out" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Log out" }));
    await flush();
    fireEvent.click(screen.getByText("Save the current login"));
    const input = within(screen.getByRole("dialog")).getByRole("textbox") as HTMLInputElement;
    expect(input.value).toBe("ann@example.test");
    fireEvent.change(input, { target: { value: "  Work  " } });
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Save"));
    await flush();
    expect(calls).toEqual([{ cmd: "clear", args: {} }, { cmd: "import", args: { name: "Work" } }]);
    expect(screen.getAllByTestId("account-row")).toHaveLength(3);
  });

  it("adds an account: prepare, then finish with a name or cancel to restore", async () => {
    localStorage.setItem("app-language", "en");
    const calls = setup();
    await openAccounts();
    fireEvent.click(screen.getByText("Add an account"));
    await flush();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("/home/u/.claude");
    expect(dialog.textContent).toContain("claude /login");
    fireEvent.change(within(dialog).getByRole("textbox"), { target: { value: " Second " } });
    fireEvent.click(within(dialog).getByText("Finish"));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByText("Add an account"));
    await flush();
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Cancel and restore the previous login"));
    await flush();
    expect(calls.map((c) => c.cmd)).toEqual(["prepare", "finalize", "prepare", "abort"]);
    expect(calls[1]!.args).toEqual({ name: "Second" });
  });
});

describe("the rotation panel", () => {
  it("saves bounded settings, reorders and shows the log", async () => {
    localStorage.setItem("app-language", "en");
    const saved: unknown[] = [];
    const meta: RotationProfileMeta[] = [
      { profile_id: "a", rotation_order: 0, rotation_enrolled: true, state: "available", cooled_until: null, last_error: null, last_used_at: null },
      { profile_id: "b", rotation_order: 1, rotation_enrolled: true, state: "unreachable", cooled_until: null, last_error: "401 invalid key", last_used_at: null },
    ];
    const fake = createFakeBridge("main", {
      list_api_profiles_in_workspace: () => [profile("a", { auth_type: "api_key" }), profile("b", { auth_type: "api_key" })],
      check_env_conflicts: () => [],
      get_rotation_config: () => config,
      set_rotation_config: (args) => {
        saved.push(args);
        return null;
      },
      list_rotation_meta: () => meta,
      set_rotation_order: (args) => {
        saved.push(args);
        return null;
      },
      mark_profile_available: (args) => {
        saved.push(args);
        return null;
      },
      list_rotation_log: () => [
        { id: 2, workspace_id: "local", tool_id: "claude-code", session_id: null, from_profile: "a", to_profile: "b", trigger: "quota", outcome: "switched", detail: null, created_at: "2026-01-02 09:00:00" },
      ],
      get_default_resume_prompt: () => "上一步因为 API 额度限制被中断",
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <ProfilesView />
      </I18nProvider>,
    );
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "Rotation" }));
    await flush();
    const panel = screen.getByTestId("rotation-panel");
    fireEvent.click(within(panel).getByLabelText(/Switch to the next profile/));
    fireEvent.change(within(panel).getByLabelText(/switches per hour/), { target: { value: "40" } });
    fireEvent.click(within(panel).getByText("Save"));
    await flush();
    expect(saved[0]).toEqual({ config: { ...config, enabled: true, max_switches_per_hour: 20 } });
    const rows = screen.getAllByTestId("rotation-row");
    expect(rows[1]!.textContent).toContain("unreachable");
    expect(rows[1]!.textContent).toContain("401 invalid key");
    fireEvent.click(within(rows[1]!).getByLabelText("Move up"));
    await flush();
    expect(saved[1]).toEqual({ entries: [["b", 0, true], ["a", 1, true]] });
    fireEvent.click(within(screen.getAllByTestId("rotation-row")[1]!).getByText("Mark available"));
    await flush();
    expect(saved[2]).toEqual({ profileId: "b" });
    const log = screen.getByTestId("rotation-log");
    expect(log.textContent).toContain("Account a");
    expect(log.textContent).toContain("Account b");
    expect(log.textContent).toContain("switched");
  });
});
