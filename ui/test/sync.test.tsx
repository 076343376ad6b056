import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import {
  anySelected,
  defaultScope,
  plainHttpToNetwork,
  refusalOf,
  validWebDavUrl,
  webdavFormFrom,
  webdavSettingsOf,
} from "../src/sync/logic";
import { SyncView } from "../src/sync/SyncView";

const flush = () => act(async () => {});

const PREVIEW = {
  settings_count: 12,
  api_profiles_count: 3,
  snippets_count: 4,
  sessions_count: 9,
  memories_count: 0,
  has_claude_config: true,
  has_claude_settings: false,
  has_claude_credentials: true,
};
const RESULT = {
  settings_count: 2,
  api_profiles_count: 1,
  snippets_count: 4,
  sessions_count: 9,
  memories_count: 0,
  claude_config_restored: false,
  claude_settings_restored: true,
  claude_credentials_restored: false,
};
const coded = (code: string, message: string) => JSON.stringify({ code, message });

describe("sync logic", () => {
  it("keeps the certificate check on unless the user turned it off", () => {
    expect(webdavFormFrom({}).acceptInvalidCerts).toBe(false);
    expect(webdavFormFrom({ "sync.webdavAcceptInvalidCerts": "1" }).acceptInvalidCerts).toBe(false);
    const form = webdavFormFrom({ "sync.webdavUrl": "https://d/x", "sync.webdavAcceptInvalidCerts": "true" });
    expect(form.acceptInvalidCerts).toBe(true);
    expect(Object.fromEntries(webdavSettingsOf({ ...form, url: " https://d/y " }))).toEqual({
      "sync.webdavUrl": "https://d/y",
      "sync.webdavUsername": "",
      "sync.webdavPassword": "",
      "sync.webdavAcceptInvalidCerts": "true",
      "sync.webdavAllowPlainHttp": "false",
    });
    expect(webdavFormFrom({ "sync.webdavAllowPlainHttp": "true" }).allowPlainHttp).toBe(true);
    expect(webdavFormFrom({}).allowPlainHttp).toBe(false);
  });

  it("knows which addresses would carry the password in clear over the network", () => {
    for (const [url, clear] of [
      ["http://192.168.1.20/dav", true],
      ["http://nas.local:5005/", true],
      ["http://127.0.0.1:8080/", false],
      ["http://LOCALHOST/dav", false],
      ["http://[::1]/dav", false],
      ["https://192.168.1.20/dav", false],
      ["not a url", false],
    ] as const)
      expect(plainHttpToNetwork(url), url).toBe(clear);
    expect(refusalOf({ code: "PLAINTEXT_SECRETS" })).toBe("plainSecrets");
    expect(refusalOf({ code: "PLAIN_HTTP" })).toBe("plainHttp");
  });

  it("leaves login credentials out of the default scope and tells coded refusals apart", () => {
    const scope = defaultScope();
    expect(scope.claude_credentials).toBe(false);
    expect(scope.settings && scope.api_profiles && scope.sessions).toBe(true);
    expect(anySelected({ ...scope, settings: false })).toBe(true);
    expect(anySelected(Object.fromEntries(Object.keys(scope).map((k) => [k, false])) as typeof scope)).toBe(false);
    for (const [url, ok] of [["https://dav.example/f", true], ["http://127.0.0.1:8080/", true], ["ftp://x/", false], ["dav", false], ["", false]] as const)
      expect(validWebDavUrl(url), url).toBe(ok);
    expect(refusalOf({ code: "NEED_PASSWORD" })).toBe("needPassword");
    expect(refusalOf({ code: "PLAINTEXT_DOWNGRADE" })).toBe("downgrade");
    expect(refusalOf({ code: "INVALID_INPUT" })).toBe("other");
    expect(refusalOf(null)).toBe("other");
  });
});

describe("the Sync view", () => {
  beforeEach(() => localStorage.setItem("app-language", "en"));

  function setup(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const fake = createFakeBridge("main", {
      get_sync_preview: () => PREVIEW,
      get_all_settings: () => ({ "sync.webdavUrl": "https://dav.example/brinvel", "sync.webdavUsername": "me", "sync.webdavPassword": "dav-pw" }),
      ...handlers,
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <SyncView />
      </I18nProvider>,
    );
    return fake;
  }

  it("shows this machine's counts beside the scopes and exports with scope and password", async () => {
    const fake = setup({ "plugin:dialog|save": () => "/tmp/out.json", export_sync_data: () => null });
    await flush();
    const view = screen.getByTestId("sync-view");
    expect(within(view).getByText("Snippets").textContent).toContain("(4)");
    expect(view.textContent).toContain("No sync password");
    fireEvent.click(within(view).getByLabelText(/Claude Code's login credentials/));
    expect(view.textContent).toContain("set a sync password");
    fireEvent.change(within(view).getByLabelText(/Sync password/), { target: { value: "pw" } });
    fireEvent.click(screen.getByText("Export to a file…"));
    await flush();
    const call = fake.calls.find((c) => c.cmd === "export_sync_data")!;
    expect(call.args).toEqual({
      filePath: "/tmp/out.json",
      encryptionPassword: "pw",
      scope: expect.objectContaining({ claude_credentials: true, sessions: true }),
    });
    expect(screen.getByRole("status").textContent).toContain("/tmp/out.json");
  });

  it("asks before an overwrite import and reports what was imported", async () => {
    const fake = setup({ "plugin:dialog|open": () => "/tmp/in.json", import_sync_data: () => RESULT });
    await flush();
    fireEvent.change(screen.getByLabelText("Import mode"), { target: { value: "overwrite" } });
    fireEvent.click(screen.getByText("Import from a file…"));
    await flush();
    const dialog = screen.getByTestId("sync-dialog");
    expect(fake.calls.some((c) => c.cmd === "import_sync_data")).toBe(false);
    fireEvent.click(within(dialog).getByText("Overwrite"));
    await flush();
    const call = fake.calls.find((c) => c.cmd === "import_sync_data")!;
    expect(call.args).toEqual({ filePath: "/tmp/in.json", mode: "overwrite", encryptionPassword: undefined });
    expect(screen.getByRole("status").textContent).toContain("4 snippets");
    expect(screen.getByRole("status").textContent).toContain("settings.json");
    expect(screen.getByRole("status").textContent).not.toContain("Left out");
  });

  it("names the settings an import left out", async () => {
    setup({ "plugin:dialog|open": () => "/tmp/in.json", import_sync_data: () => ({ ...RESULT, settings_skipped: ["updater.pubkey", "asr.baseUrl"] }) });
    await flush();
    fireEvent.click(screen.getByText("Import from a file…"));
    await flush();
    expect(screen.getByRole("status").textContent).toContain("Left out");
    expect(screen.getByRole("status").textContent).toContain("updater.pubkey, asr.baseUrl");
  });

  it("says that a plain file restored only what a share may carry, and what it left out", async () => {
    setup({
      "plugin:dialog|open": () => "/tmp/in.json",
      import_sync_data: () => ({ ...RESULT, unsealed: true, settings_skipped: [".credentials.json", "settings.json: hooks"] }),
    });
    await flush();
    fireEvent.click(screen.getByText("Import from a file…"));
    await flush();
    const status = screen.getByRole("status").textContent!;
    expect(status).toContain("not sealed with a sync password");
    expect(status).toContain(".credentials.json, settings.json: hooks");
  });

  it("names what a pull of a plain remote file would leave out", async () => {
    setup({
      webdav_preview: () => ({
        device_name: "laptop", exported_at: "2026-01-02T03:04:05", app_version: "6.0.3", is_encrypted: false,
        left_out: [".credentials.json", "api_profiles Work: is_active"],
      }),
    });
    await flush();
    fireEvent.click(screen.getByText("Look at the remote file"));
    await flush();
    const leftOut = screen.getByTestId("sync-remote-left-out").textContent!;
    expect(leftOut).toContain("a sync password");
    expect(leftOut).toContain(".credentials.json, api_profiles Work: is_active");
  });

  it("turns a plain push over an encrypted remote file into a question, and pushes only on consent", async () => {
    const pushes: Record<string, unknown>[] = [];
    setup({
      webdav_push: (args) => {
        pushes.push(args);
        if (!args.allowPlaintextOverwrite) throw coded("PLAINTEXT_DOWNGRADE", "云端现有数据是加密的，本次推送未填同步密码，覆盖后将变成明文");
        return null;
      },
    });
    await flush();
    fireEvent.click(screen.getByText("Push"));
    await flush();
    const dialog = screen.getByTestId("sync-dialog");
    expect(dialog.textContent).toContain("encrypted");
    expect(pushes).toHaveLength(1);
    expect(pushes[0]).toMatchObject({ url: "https://dav.example/brinvel", username: "me", password: "dav-pw", acceptInvalidCerts: false });
    fireEvent.click(within(dialog).getByText("Push in plain text anyway"));
    await flush();
    expect(pushes).toHaveLength(2);
    expect(pushes[1]).toMatchObject({ allowPlaintextOverwrite: true });
    expect(screen.getByRole("status").textContent).toContain("Pushed");
  });

  it("asks before keys go up unencrypted, and carries both consents into the push that follows", async () => {
    const pushes: Record<string, unknown>[] = [];
    setup({
      webdav_push: (args) => {
        pushes.push(args);
        if (!args.allowPlaintextSecrets) throw coded("PLAINTEXT_SECRETS", "未填同步密码，推送会以明文上传密钥");
        if (!args.allowPlaintextOverwrite) throw coded("PLAINTEXT_DOWNGRADE", "云端现有数据是加密的");
        return null;
      },
    });
    await flush();
    fireEvent.click(screen.getByText("Push"));
    await flush();
    let dialog = screen.getByTestId("sync-dialog");
    expect(dialog.textContent).toContain("Upload keys and passwords unencrypted?");
    expect(pushes).toHaveLength(1);
    expect(pushes[0]).toMatchObject({ allowPlaintextSecrets: false, allowPlaintextOverwrite: false });
    // Cancelling sends nothing more.
    fireEvent.click(within(dialog).getByText("Cancel"));
    await flush();
    expect(pushes).toHaveLength(1);

    fireEvent.click(screen.getByText("Push"));
    await flush();
    fireEvent.click(within(screen.getByTestId("sync-dialog")).getByText("Upload unencrypted"));
    await flush();
    expect(pushes[2]).toMatchObject({ allowPlaintextSecrets: true, allowPlaintextOverwrite: false });
    dialog = screen.getByTestId("sync-dialog");
    fireEvent.click(within(dialog).getByText("Push in plain text anyway"));
    await flush();
    expect(pushes).toHaveLength(4);
    expect(pushes[3]).toMatchObject({ allowPlaintextSecrets: true, allowPlaintextOverwrite: true });
    expect(screen.getByRole("status").textContent).toContain("Pushed");
  });

  it("offers the plain-http choice only for a network address, says what it means, and sends and saves it", async () => {
    const fake = setup({
      get_all_settings: () => ({ "sync.webdavUrl": "http://192.168.1.20/dav", "sync.webdavUsername": "me" }),
      webdav_test_connection: () => null,
      set_setting: () => null,
    });
    await flush();
    const view = screen.getByTestId("sync-view");
    expect(view.textContent).toContain("the connection is refused");
    const box = screen.getByLabelText(/over plain http to this address/) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    expect(view.textContent).toContain("anyone on the network");
    fireEvent.click(screen.getByText("Test connection"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "webdav_test_connection")!.args).toMatchObject({ allowPlainHttp: true });
    fireEvent.click(screen.getByText("Save WebDAV settings"));
    await flush();
    expect(fake.calls.some((c) => c.cmd === "set_setting" && c.args.key === "sync.webdavAllowPlainHttp" && c.args.value === "true")).toBe(true);
    // An https address needs no such choice.
    fireEvent.change(screen.getByLabelText("Folder address"), { target: { value: "https://dav.example/x" } });
    expect(screen.queryByLabelText(/over plain http to this address/)).toBeNull();
  });

  it("shows a refusal's own text and moves to the password field when the file is sealed", async () => {
    setup({ webdav_preview: () => { throw coded("NEED_PASSWORD", "该同步文件已加密，请输入同步密码"); } });
    await flush();
    fireEvent.click(screen.getByText("Look at the remote file"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("This sync file is encrypted; enter the sync password");
    expect(document.activeElement).toBe(screen.getByLabelText(/Sync password/));
  });

  it.each([
    ["a push that succeeds", (): null => null, "status", "Pushed to the server"],
    [
      "a push that fails",
      (): null => {
        throw coded("NETWORK", "无法解析主机名: dav.example");
      },
      "alert",
      "The host name could not be resolved: dav.example",
    ],
  ] as const)("keeps %s for the view's return when the person leaves while it runs", async (_case, answer, role, said) => {
    let finish: () => void = () => {};
    const pushed = new Promise<void>((resolve) => (finish = resolve));
    const pushes: unknown[] = [];
    setup({
      webdav_push: async (args) => {
        pushes.push(args);
        await pushed;
        return answer();
      },
    });
    await flush();
    fireEvent.click(screen.getByText("Push"));
    await flush();
    cleanup();
    // Back while it runs: it is still under way, and nothing offers to start it again.
    render(
      <I18nProvider>
        <SyncView />
      </I18nProvider>,
    );
    await flush();
    expect(screen.getByRole("status").textContent).toContain("Working: Push");
    expect((screen.getByText("Push").closest("button") as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    finish();
    await flush();
    // Back after it ended: how it ended, said once.
    render(
      <I18nProvider>
        <SyncView />
      </I18nProvider>,
    );
    await flush();
    expect(screen.getAllByRole(role).map((e) => e.textContent)).toEqual([expect.stringContaining(said)]);
    expect(document.body.textContent!.split(said)).toHaveLength(2);
    expect(pushes).toHaveLength(1);
  });

  it("shows the remote manifest and the chosen certificate opt-in", async () => {
    const fake = setup({
      webdav_preview: () => ({ device_name: "laptop", exported_at: "2026-01-02T03:04:05", app_version: "6.0.3", is_encrypted: true }),
    });
    await flush();
    fireEvent.click(screen.getByLabelText(/Accept invalid certificates/));
    expect(screen.getByTestId("sync-view").textContent).toContain("Certificate checks are off");
    fireEvent.click(screen.getByText("Look at the remote file"));
    await flush();
    const remote = screen.getByTestId("sync-remote");
    expect(remote.textContent).toContain("laptop");
    expect(remote.textContent).toContain("Yes");
    expect(fake.calls.find((c) => c.cmd === "webdav_preview")!.args).toMatchObject({ acceptInvalidCerts: true });
  });
});
