import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetCapabilities } from "../src/api/capabilities";
import type { RemoteEnvReport, RemoteHost } from "../src/api/remoteHosts";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { RemoteHostsView } from "../src/remote/RemoteHostsView";
import { settingsRows } from "./helpers/settings";

const flush = () => act(async () => {});
const callsOf = (fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }> }, cmd: string) =>
  fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

function host(alias: string, extra: Partial<RemoteHost> = {}): RemoteHost {
  return {
    id: `id-${alias}`,
    alias,
    hostname: "10.0.0.1",
    port: 22,
    username: "dev",
    auth_method: "password",
    private_key_path: null,
    known_host_fingerprint: null,
    remote_claude_path: null,
    remote_claude_version: null,
    remote_home_dir: null,
    detected_tools: null,
    use_tmux: true,
    proxy_url: null,
    use_local_proxy: false,
    tool_paths: null,
    last_connected_at: null,
    created_at: "2026-01-01 00:00:00",
    updated_at: "2026-01-01 00:00:00",
    ...extra,
  };
}

function report(verification: RemoteEnvReport["fingerprintVerification"], fingerprint: string): RemoteEnvReport {
  return {
    homeDir: "/home/dev",
    shell: "/bin/bash",
    fingerprint,
    fingerprintVerification: verification,
    tools: [],
    distroId: null,
    distroFamily: null,
    isRoot: false,
    resolvedPath: "/usr/bin",
    loginShell: "/bin/bash",
    shellProbeMode: "-l",
    npmPrefix: null,
  };
}

function renderView(handlers: Record<string, FakeHandler>) {
  const fake = createFakeBridge("main", handlers);
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <RemoteHostsView />
    </I18nProvider>,
  );
  return fake;
}

/** The view with one connected host "box" and a back end that answers `commands` (besides the host rows). */
function renderConnected(commands: string[], handlers: Record<string, FakeHandler>) {
  return renderView({
    list_commands: () => commands.map((name) => ({ name, kind: "task", args: ["hostId"] })),
    list_remote_hosts: () => [host("box")],
    is_remote_host_connected: () => true,
    ...handlers,
  });
}

beforeEach(() => resetCapabilities());

describe("remote hosts view", () => {
  it("connects with the typed password, shows the first key, and never lists the secret", async () => {
    let connected = false;
    const fake = renderView({
      list_remote_hosts: () => [host("box")],
      is_remote_host_connected: () => connected,
      connect_remote_host: () => {
        connected = true;
        return report("unknown", "SHA256:abc");
      },
    });
    await flush();
    fireEvent.change(screen.getByTestId("remote-secret"), { target: { value: "hunter2" } });
    fireEvent.click(within(screen.getByTestId("remote-host-box")).getByText("Connect"));
    await flush();
    expect(callsOf(fake, "connect_remote_host")).toEqual([
      { input: { hostId: "id-box", password: "hunter2", passphrase: undefined, remember: false, resetHostKey: false } },
    ]);
    expect(screen.getByRole("status").textContent).toContain("SHA256:abc");
    expect(within(screen.getByTestId("remote-host-box")).getByText("Disconnect")).toBeTruthy();
    expect(screen.getByTestId("remote-view").textContent).not.toContain("hunter2");
    expect((screen.getByTestId("remote-secret") as HTMLInputElement).value).toBe("");
  });

  it("asks before trusting a changed key and reconnects with the reset only after yes", async () => {
    const fake = renderView({
      list_remote_hosts: () => [host("box", { known_host_fingerprint: "SHA256:old" })],
      is_remote_host_connected: () => false,
      connect_remote_host: (args) =>
        (args.input as { resetHostKey: boolean }).resetHostKey
          ? report("match", "SHA256:new")
          : report("mismatch", "SHA256:new"),
    });
    await flush();
    fireEvent.click(within(screen.getByTestId("remote-host-box")).getByText("Connect"));
    await flush();
    expect(screen.getByTestId("confirm-dialog").textContent).toContain("SHA256:old");
    expect(screen.getByTestId("confirm-dialog").textContent).toContain("SHA256:new");
    fireEvent.click(screen.getByTestId("confirm-cancel"));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("differs");
    expect(callsOf(fake, "connect_remote_host")).toHaveLength(1);

    fireEvent.click(within(screen.getByTestId("remote-host-box")).getByText("Connect"));
    await flush();
    fireEvent.click(screen.getByTestId("confirm-ok"));
    await flush();
    const calls = callsOf(fake, "connect_remote_host") as Array<{ input: { resetHostKey: boolean } }>;
    expect(calls.map((c) => c.input.resetHostKey)).toEqual([false, false, true]);
  });

  it("offers cancel while connecting and reports the cancel in words", async () => {
    let fail: (e: unknown) => void = () => {};
    const fake = renderView({
      list_remote_hosts: () => [host("box")],
      is_remote_host_connected: () => false,
      connect_remote_host: () => new Promise((_, reject) => (fail = reject)),
      cancel_remote_connect: () => {
        fail("__CONNECT_CANCELLED__");
        return null;
      },
    });
    await flush();
    fireEvent.click(within(screen.getByTestId("remote-host-box")).getByText("Connect"));
    await flush();
    expect(screen.getByRole("progressbar")).toBeTruthy();
    fireEvent.click(within(screen.getByTestId("remote-host-box")).getByText("Cancel"));
    await flush();
    expect(callsOf(fake, "cancel_remote_connect")).toEqual([{ hostId: "id-box" }]);
    expect(screen.getByRole("status").textContent).toBe("Stopped connecting to box.");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("checks the form before sending and shows the back end's refusal", async () => {
    const fake = renderView({
      list_remote_hosts: () => [],
      is_remote_host_connected: () => false,
      test_remote_host_connection: () => {
        throw "SSH 公钥认证被服务器拒绝（用户名 dev 可能错误）";
      },
      create_remote_host: () => "new-id",
    });
    await flush();
    const form = screen.getByTestId("remote-form");
    fireEvent.click(within(form).getByText("Test connection"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Fill in the name, the host and the user.");
    const field = (label: string, value: string) =>
      fireEvent.change(within(form).getByLabelText(label), { target: { value } });
    field("Name", "box");
    field("Host", "10.0.0.2");
    field("User", "dev");
    field("Port", "70000");
    fireEvent.click(within(form).getByText("Test connection"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("The port is a number from 1 to 65535.");
    field("Port", "2222");
    field("Private key file", "/home/me/.ssh/id_ed25519");
    fireEvent.click(within(form).getByText("Test connection"));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("the user name dev");
    fireEvent.submit(form);
    await flush();
    expect(callsOf(fake, "create_remote_host")).toEqual([
      {
        input: {
          alias: "box",
          hostname: "10.0.0.2",
          port: 2222,
          username: "dev",
          authMethod: "key",
          privateKeyPath: "/home/me/.ssh/id_ed25519",
        },
      },
    ]);
  });

  it("follows the automatic reconnect's events", async () => {
    // The program's own answer follows the reconnect; the view asks it again on each event.
    let up = true;
    const fake = renderView({ list_remote_hosts: () => [host("box")], is_remote_host_connected: () => up });
    await flush();
    up = false;
    act(() => fake.emit("remote-host-reconnect-failed", "id-box"));
    await flush();
    expect(screen.getByRole("status").textContent).toContain("Could not reconnect to box");
    expect(within(screen.getByTestId("remote-host-box")).getByText("Connect")).toBeTruthy();
  });
  describe("remote MCP access", () => {
    const setup = { remotePort: 40123, url: "http://127.0.0.1:40123/mcp", tokenName: "远程主机 id-box", entryName: "brinvel" };
    const rows = (names: string[]) => names.map((name) => ({ name, kind: "task", args: ["workspaceId"] }));

    it("enables for a connected host, shows the host's port and entry, and revokes", async () => {
      const fake = renderView({
        list_commands: () => rows(["ensure_remote_mcp", "revoke_remote_mcp"]),
        list_remote_hosts: () => [host("box"), host("off")],
        is_remote_host_connected: (args) => args.hostId === "id-box",
        ensure_remote_mcp: () => setup,
        revoke_remote_mcp: () => null,
      });
      await flush();
      expect(screen.queryByTestId("remote-mcp-off")).toBeNull();
      const group = screen.getByTestId("remote-mcp-box");
      fireEvent.click(within(group).getByText("Enable"));
      await flush();
      expect(callsOf(fake, "ensure_remote_mcp")).toEqual([{ workspaceId: "remote:id-box" }]);
      expect(screen.getByRole("status").textContent).toContain("port 40123");
      expect(screen.getByRole("status").textContent).toContain('"brinvel"');
      expect(group.textContent).toContain("host port 40123");
      fireEvent.click(within(group).getByText("Revoke"));
      await flush();
      expect(callsOf(fake, "revoke_remote_mcp")).toEqual([{ workspaceId: "remote:id-box" }]);
      expect(screen.getByRole("status").textContent).toContain("revoked");
      expect(group.textContent).not.toContain("host port 40123");
    });

    it("shows a refused forward in the back end's words", async () => {
      const refused = "远程主机 id-box 不允许端口转发（sshd 的 AllowTcpForwarding 为 no？），无法让远端 AI 回连本机 MCP";
      renderView({
        list_commands: () => rows(["ensure_remote_mcp", "revoke_remote_mcp"]),
        list_remote_hosts: () => [host("box")],
        is_remote_host_connected: () => true,
        ensure_remote_mcp: () => {
          throw refused;
        },
      });
      await flush();
      fireEvent.click(within(screen.getByTestId("remote-mcp-box")).getByText("Enable"));
      await flush();
      expect(screen.getByRole("alert").textContent).toBe(
        "The remote host id-box does not allow port forwarding (is sshd's AllowTcpForwarding no?), so the remote AI cannot reach this machine's MCP",
      );
      expect(screen.getByTestId("remote-mcp-box").textContent).not.toContain("host port");
    });

    it("is not offered by a back end without the rows", async () => {
      renderView({
        list_commands: () => rows(["list_remote_hosts"]),
        list_remote_hosts: () => [host("box")],
        is_remote_host_connected: () => true,
      });
      await flush();
      expect(screen.getByTestId("remote-host-box")).toBeTruthy();
      expect(screen.queryByTestId("remote-mcp-box")).toBeNull();
    });
  });
  describe("local SOCKS5 proxy", () => {
    const rows = (names: string[]) => names.map((name) => ({ name, kind: "task", args: ["hostId"] }));
    const socks = ["ensure_remote_socks_proxy", "get_remote_socks_proxy_port"];

    it("shows a running proxy's address and starts one on request", async () => {
      const fake = renderView({
        list_commands: () => rows(socks),
        list_remote_hosts: () => [host("box"), host("run")],
        is_remote_host_connected: () => false,
        get_remote_socks_proxy_port: (args) => (args.hostId === "id-run" ? 41001 : null),
        ensure_remote_socks_proxy: () => 41002,
      });
      await flush();
      expect(screen.getByTestId("remote-socks-run").textContent).toContain("127.0.0.1:41001");
      expect(screen.getByTestId("remote-socks-run").textContent).toContain("every local user");
      const box = screen.getByTestId("remote-socks-box");
      fireEvent.click(within(box).getByText("Start"));
      await flush();
      expect(callsOf(fake, "ensure_remote_socks_proxy")).toEqual([{ hostId: "id-box" }]);
      expect(box.textContent).toContain("127.0.0.1:41002");
    });

    it("shows a failed start in the back end's words", async () => {
      const refused = "绑定本地 SOCKS 端口失败: Address already in use";
      renderConnected(socks, {
        get_remote_socks_proxy_port: () => null,
        ensure_remote_socks_proxy: () => {
          throw refused;
        },
      });
      await flush();
      fireEvent.click(within(screen.getByTestId("remote-socks-box")).getByText("Start"));
      await flush();
      expect(screen.getByRole("alert").textContent).toContain("Binding the local SOCKS port failed: Address already in use");
      expect(within(screen.getByTestId("remote-socks-box")).getByText("Start")).toBeTruthy();
    });

    it("is not offered by a back end without the rows", async () => {
      renderView({
        list_commands: () => rows(["list_remote_hosts"]),
        list_remote_hosts: () => [host("box")],
        is_remote_host_connected: () => true,
      });
      await flush();
      expect(screen.queryByTestId("remote-socks-box")).toBeNull();
    });
  });
  describe("files over SFTP", () => {
    const sftp = ["sftp_list_dir", "sftp_make_dir", "sftp_rename", "sftp_chmod", "sftp_remove_file"];
    const entry = (name: string, isDir: boolean, cwd = "/home/dev") => ({
      name,
      path: `${cwd}/${name}`,
      isDir,
      isSymlink: false,
      size: isDir ? 4096 : 3,
      mtime: 1,
      permissions: isDir ? "drwxr-xr-x" : "-rw-r--r--",
    });
    const home = { cwd: "/home/dev", parent: "/home", entries: [entry("src", true), entry("a.txt", false)] };

    it("lists the start directory, opens a folder and goes up", async () => {
      const fake = renderConnected(sftp, {
        sftp_list_dir: (args) =>
          args.path === "/home/dev/src" ? { cwd: "/home/dev/src", parent: "/home/dev", entries: [] } : home,
      });
      await flush();
      fireEvent.click(screen.getByText("Browse files"));
      await flush();
      const files = screen.getByTestId("remote-files-box");
      expect(within(files).getByTestId("remote-file-a.txt").textContent).toContain("-rw-r--r--");
      fireEvent.click(within(files).getByText("src/"));
      await flush();
      expect(callsOf(fake, "sftp_list_dir").map((a) => a.path)).toEqual(["~", "/home/dev/src"]);
      fireEvent.click(within(files).getByText("Up"));
      await flush();
      expect(callsOf(fake, "sftp_list_dir").at(-1)).toEqual({ hostId: "id-box", path: "/home/dev" });
    });

    it("renames, changes a mode, makes a folder and deletes a file after asking", async () => {
      const fake = renderConnected(sftp, {
        sftp_list_dir: () => home,
        sftp_rename: () => "/home/dev/b.txt",
        sftp_chmod: () => null,
        sftp_make_dir: () => "/home/dev/new",
        sftp_remove_file: () => null,
      });
      await flush();
      fireEvent.click(screen.getByText("Browse files"));
      await flush();
      const row = () => screen.getByTestId("remote-file-a.txt");
      fireEvent.click(within(row()).getByText("Rename"));
      const edit = () => screen.getByTestId("remote-files-edit");
      fireEvent.change(within(edit()).getByRole("textbox"), { target: { value: "b.txt" } });
      fireEvent.submit(edit());
      await flush();
      expect(callsOf(fake, "sftp_rename")).toEqual([{ hostId: "id-box", path: "/home/dev/a.txt", newName: "b.txt" }]);
      fireEvent.click(within(row()).getByText("Change mode"));
      fireEvent.change(within(edit()).getByRole("textbox"), { target: { value: "600" } });
      fireEvent.submit(edit());
      await flush();
      expect(callsOf(fake, "sftp_chmod")).toEqual([{ hostId: "id-box", path: "/home/dev/a.txt", mode: "600" }]);
      fireEvent.click(screen.getByText("New folder"));
      fireEvent.change(within(edit()).getByRole("textbox"), { target: { value: "new" } });
      fireEvent.submit(edit());
      await flush();
      expect(callsOf(fake, "sftp_make_dir")).toEqual([{ hostId: "id-box", parentPath: "/home/dev", name: "new" }]);
      expect(within(screen.getByTestId("remote-file-src")).queryByText("Delete")).toBeNull();
      fireEvent.click(within(row()).getByText("Delete"));
      await flush();
      fireEvent.click(within(screen.getByRole("dialog")).getByText("Delete"));
      await flush();
      expect(callsOf(fake, "sftp_remove_file")).toEqual([{ hostId: "id-box", path: "/home/dev/a.txt" }]);
    });

    it("shows a refused change in the back end's words, the server's status by its name", async () => {
      const refused = "远端删除文件失败 /home/dev/a.txt: PermissionDenied: Permission denied";
      renderConnected(sftp, {
        sftp_list_dir: () => home,
        sftp_remove_file: () => {
          throw refused;
        },
      });
      await flush();
      fireEvent.click(screen.getByText("Browse files"));
      await flush();
      fireEvent.click(within(screen.getByTestId("remote-file-a.txt")).getByText("Delete"));
      await flush();
      fireEvent.click(within(screen.getByRole("dialog")).getByText("Delete"));
      await flush();
      expect(screen.getByRole("alert").textContent).toBe("Deleting the remote file /home/dev/a.txt failed: The host does not permit this");
    });
  });
  describe("transfers", () => {
    const all = ["sftp_list_dir", "sftp_make_dir", "sftp_rename", "sftp_chmod", "sftp_remove_file", "sftp_upload",
      "sftp_download", "sftp_transfer_cancel"];
    const file = { name: "a.txt", path: "/home/dev/a.txt", isDir: false, isSymlink: false, size: 3, mtime: 1,
      permissions: "-rw-r--r--" };
    const home = { cwd: "/home/dev", parent: "/home", entries: [file] };
    const progress = (id: number, status: string, transferred: number, total: number, error: string | null = null) => ({
      id, kind: "download", name: "a.txt", transferred, total, status, error, target: "/tmp/in" });

    it("downloads into the local folder, uploads into the listed folder, shows progress and cancels", async () => {
      const fake = renderConnected(all, {
        sftp_list_dir: () => home,
        sftp_download: () => 7,
        sftp_upload: () => [8, 9],
        sftp_transfer_cancel: () => null,
      });
      await flush();
      fireEvent.click(screen.getByText("Browse files"));
      await flush();
      const files = screen.getByTestId("remote-files-box");
      fireEvent.change(within(files).getByLabelText("Local folder for downloads"), { target: { value: "/tmp/in" } });
      fireEvent.click(within(screen.getByTestId("remote-file-a.txt")).getByText("Download"));
      await flush();
      expect(callsOf(fake, "sftp_download")).toEqual([{ hostId: "id-box", remotePath: "/home/dev/a.txt", localDir: "/tmp/in" }]);
      fireEvent.change(within(files).getByLabelText("Local files to upload (one path a line)"), {
        target: { value: "/tmp/x.bin\n\n /tmp/y.bin " },
      });
      fireEvent.click(within(files).getByText("Upload here"));
      await flush();
      expect(callsOf(fake, "sftp_upload")).toEqual([
        { hostId: "id-box", localPaths: ["/tmp/x.bin", "/tmp/y.bin"], remoteDir: "/home/dev" },
      ]);
      act(() => fake.emit("sftp-transfer-progress", progress(7, "running", 50, 200)));
      await flush();
      const row = screen.getByTestId("transfer-7");
      expect(row.textContent).toContain("25%");
      fireEvent.click(within(row).getByText("Cancel"));
      await flush();
      expect(callsOf(fake, "sftp_transfer_cancel")).toEqual([{ id: 7 }]);
      act(() => fake.emit("sftp-transfer-progress", progress(7, "cancelled", 0, 0)));
      await flush();
      expect(screen.getByTestId("transfer-7").textContent).toContain("cancelled");
      expect(within(screen.getByTestId("transfer-7")).queryByText("Cancel")).toBeNull();
      act(() => fake.emit("sftp-transfer-progress", progress(8, "error", 0, 0, "写入远端失败: Failure")));
      await flush();
      expect(within(screen.getByTestId("transfer-8")).getByRole("alert").textContent).toBe("写入远端失败: Failure");
    });

    it("uploads files dropped from the desktop into the listed folder and says when a drop names none", async () => {
      const fake = renderConnected(all, { sftp_list_dir: () => home, sftp_upload: () => [3] });
      await flush();
      fireEvent.click(screen.getByText("Browse files"));
      await flush();
      const files = screen.getByTestId("remote-files-box");
      const drop = (uris: string) =>
        fireEvent.drop(files, { dataTransfer: { getData: (kind: string) => (kind === "text/uri-list" ? uris : "") } });
      drop("# a comment\r\nfile:///tmp/my%20notes.txt\r\nfile://localhost/tmp/b.bin\r\nhttps://example.invalid/x\r\n");
      await flush();
      expect(callsOf(fake, "sftp_upload")).toEqual([
        { hostId: "id-box", localPaths: ["/tmp/my notes.txt", "/tmp/b.bin"], remoteDir: "/home/dev" },
      ]);
      drop("");
      await flush();
      expect(screen.getByRole("alert").textContent).toContain("names no file of this computer");
      expect(callsOf(fake, "sftp_upload")).toHaveLength(1);
    });
  });

  describe("installing on a host", () => {
    const rows = ["install_remote_tool", "install_remote_nodejs"];

    const bar = (box: HTMLElement) => within(box).getByTestId("remote-install-progress");
    const barValue = (box: HTMLElement) => Number(bar(box).getAttribute("aria-valuenow"));
    type ProgressEvent = [message: string, stage: string | null, bar: number];
    // Sends each event to the panel, checking after each where the bar stands.
    const emitProgress = (fake: ReturnType<typeof renderConnected>, box: HTMLElement, events: ProgressEvent[]) => {
      for (const [message, stage, value] of events) {
        act(() => fake.emit("remote-install-progress", { message, stage }));
        expect([message, barValue(box)]).toEqual([message, value]);
      }
    };

    it("installs the chosen agent with its version, moving the bar by stage and showing the lines as they arrive", async () => {
      let finish: (v: string) => void = () => undefined;
      const fake = renderConnected(rows, {
        install_remote_tool: () => new Promise<string>((resolve) => (finish = resolve)),
      });
      await flush();
      const box = screen.getByTestId("remote-install-box");
      // Another panel's install is not this one's.
      act(() => fake.emit("remote-install-progress", { message: "npm: /usr/bin/npm", stage: "npm" }));
      expect(within(box).queryByTestId("remote-install-progress")).toBeNull();
      fireEvent.change(within(box).getByLabelText("Agent"), { target: { value: "codex" } });
      fireEvent.change(within(box).getByLabelText("Version (empty for the newest)"), { target: { value: " 1.2.3 " } });
      fireEvent.click(within(box).getByText("Install"));
      await flush();
      expect(callsOf(fake, "install_remote_tool")).toEqual([{ hostId: "id-box", toolId: "codex", version: "1.2.3" }]);
      expect(within(box).getByText("Installing…")).toBeTruthy();
      expect(barValue(box)).toBe(0);

      // The bar follows each line's stage, never its words: the host's output
      // (no stage) and a stage this view does not know move it a little, even
      // when their words read like one of the installer's steps.
      const events: ProgressEvent[] = [
        ["npm: /home/dev/.npm-global/bin/npm", "npm", 10],
        ["$ 远程主机 [id-box]：npm install -g @openai/codex@1.2.3\n", "installing", 30],
        ["added 1 pack", null, 35],
        ["age in 2s\n安装完成!\n", null, 40],
        ["linking", "linking", 45],
        ["安装完成!", "done", 100],
      ];
      emitProgress(fake, box, events);
      // The installer's lines in the interface's language, each on a line of
      // its own; the host's output joined as it came.
      expect(within(box).getByTestId("remote-install-log").textContent).toBe(
        "npm: /home/dev/.npm-global/bin/npm\n" +
          "$ On the remote host [id-box]: npm install -g @openai/codex@1.2.3\n" +
          "added 1 package in 2s\n安装完成!\n" +
          "linking\n" +
          "Installed!\n",
      );
      await act(async () => finish("added 1 package in 2s\n"));
      await flush();
      expect(within(box).getByRole("status").textContent).toBe("added 1 package in 2s");
      expect(barValue(box)).toBe(100);
      expect(bar(box).className).not.toContain("failed");
    });

    it("moves the bar through a Node.js install's setup script and package manager", async () => {
      let finish: (v: string) => void = () => undefined;
      const fake = renderConnected([...rows, "get_setting"], {
        ...settingsRows({ "ssh.nodeSetupScriptBaseUrl": "https://mirror.example.invalid/node" }),
        install_remote_nodejs: () => new Promise<string>((resolve) => (finish = resolve)),
      });
      await flush();
      const box = screen.getByTestId("remote-install-box");
      fireEvent.click(within(box).getByText("Install Node.js"));
      await flush();
      const events: ProgressEvent[] = [
        ["$ 远程主机 [id-box]：开始安装 Node.js 20 (debian)\n", "setup_script", 25],
        ["下载地址: https://mirror.example.invalid/node/setup_20.x\n", "setup_script", 25],
        ["Reading package lists...\n", null, 30],
        ["正在用 apt-get 安装 Node.js ...\n", "installing", 30],
        ["v20.1.0\n10.2.0\n", null, 35],
      ];
      emitProgress(fake, box, events);
      expect(within(box).getByTestId("remote-install-log").textContent).toBe(
        "$ On the remote host [id-box]: installing Node.js 20 (debian)\n" +
          "Download address: https://mirror.example.invalid/node/setup_20.x\n" +
          "Reading package lists...\n" +
          "Installing Node.js with apt-get…\n" +
          "v20.1.0\n10.2.0\n",
      );
      // The answer fills the bar even when the closing line was not seen.
      await act(async () => finish("v20.1.0\n10.2.0\n"));
      await flush();
      expect(barValue(box)).toBe(100);
    });

    it("shows the Node.js setup script address, stores an edit before the install uses it", async () => {
      const fake = renderConnected([...rows, "get_setting", "set_setting"], {
        ...settingsRows({ "ssh.nodeSetupScriptBaseUrl": "https://mirror.example.invalid/node" }),
        set_setting: () => null,
        install_remote_nodejs: () => "v20.1.0\n10.2.0\n",
      });
      await flush();
      const box = screen.getByTestId("remote-install-box");
      const address = within(box).getByLabelText("Node.js setup script address (HTTPS)") as HTMLInputElement;
      expect(address.value).toBe("https://mirror.example.invalid/node");
      fireEvent.click(within(box).getByText("Install Node.js"));
      await flush();
      expect(callsOf(fake, "set_setting")).toEqual([]);
      fireEvent.change(address, { target: { value: " https://other.example.invalid/setup " } });
      fireEvent.click(within(box).getByText("Install Node.js"));
      await flush();
      expect(callsOf(fake, "set_setting")).toEqual([
        { key: "ssh.nodeSetupScriptBaseUrl", value: "https://other.example.invalid/setup" },
      ]);
      expect(callsOf(fake, "install_remote_nodejs")).toHaveLength(2);
      // Alpine installs from its own packages: no address is asked for.
      fireEvent.change(within(box).getByLabelText("Distribution"), { target: { value: "alpine" } });
      expect(within(box).queryByLabelText("Node.js setup script address (HTTPS)")).toBeNull();
    });

    it("installs Node.js for the chosen family and shows a refusal in the back end's words", async () => {
      const refused = "未设置 Node.js 安装脚本地址：请在设置项 ssh.nodeSetupScriptBaseUrl 中填写提供 setup_<版本>.x 脚本的 HTTPS 地址后再安装";
      const fake = renderConnected(rows, {
        install_remote_nodejs: () => {
          throw refused;
        },
      });
      await flush();
      const box = screen.getByTestId("remote-install-box");
      fireEvent.change(within(box).getByLabelText("Distribution"), { target: { value: "rhel" } });
      fireEvent.click(within(box).getByLabelText("As root (no sudo)"));
      fireEvent.click(within(box).getByText("Install Node.js"));
      await flush();
      expect(callsOf(fake, "install_remote_nodejs")).toEqual([{ hostId: "id-box", distroFamily: "rhel", isRoot: true }]);
      expect(within(box).getByRole("alert").textContent).toBe(
        "No Node.js install script address is set: enter the HTTPS address of a setup_<version>.x script in the setting ssh.nodeSetupScriptBaseUrl, then install",
      );
      // The bar ends full and marked as failed.
      expect(barValue(box)).toBe(100);
      expect(bar(box).className).toContain("failed");
    });

    it("is not offered by a back end without the rows", async () => {
      renderConnected([], {});
      await flush();
      expect(screen.queryByTestId("remote-install-box")).toBeNull();
    });
  });

  describe("image preview", () => {
    const files = ["sftp_list_dir", "sftp_make_dir", "sftp_rename", "sftp_chmod", "sftp_remove_file"];
    const entry = (name: string) => ({ name, path: `/home/dev/${name}`, isDir: false, isSymlink: false, size: 3,
      mtime: 1, permissions: "-rw-r--r--" });
    const home = { cwd: "/home/dev", parent: "/home", entries: [entry("icon.PNG"), entry("notes.txt")] };

    it("shows an image of the host and offers no preview for other files", async () => {
      const url = "data:image/png;base64,iVBORw0KGgo=";
      const fake = renderConnected([...files, "read_remote_file_as_data_url"], {
        sftp_list_dir: () => home,
        read_remote_file_as_data_url: () => url,
      });
      await flush();
      fireEvent.click(screen.getByText("Browse files"));
      await flush();
      expect(within(screen.getByTestId("remote-file-notes.txt")).queryByText("Preview")).toBeNull();
      fireEvent.click(within(screen.getByTestId("remote-file-icon.PNG")).getByText("Preview"));
      await flush();
      expect(callsOf(fake, "read_remote_file_as_data_url")).toEqual([{ hostId: "id-box", path: "/home/dev/icon.PNG" }]);
      const img = within(screen.getByTestId("remote-files-preview")).getByRole("img") as HTMLImageElement;
      expect(img.src).toBe(url);
      expect(img.alt).toBe("icon.PNG");
      fireEvent.click(screen.getByText("Close preview"));
      expect(screen.queryByTestId("remote-files-preview")).toBeNull();
    });

    it("is not offered by a back end without the row", async () => {
      renderConnected(files, { sftp_list_dir: () => home });
      await flush();
      fireEvent.click(screen.getByText("Browse files"));
      await flush();
      expect(within(screen.getByTestId("remote-file-icon.PNG")).queryByText("Preview")).toBeNull();
    });
  });
});
