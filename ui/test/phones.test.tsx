import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { AuditRow, PairedDevice, RemoteStatus } from "../src/api/gateway";
import { isLoopbackUrl, publicUrl } from "../src/api/gateway";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { PhonesView } from "../src/phones/PhonesView";

const flush = () => act(async () => {});
const stopped: RemoteStatus = { running: false, port: null, host: null, base_path: null, token: null };

afterEach(cleanup);

function setup() {
  let status = stopped;
  let devices: PairedDevice[] = [
    { device_id: "d1", name: "Pixel", token_hash: "h".repeat(64), paired_at: "2026-12-14 10:00:00", last_seen_at: null, status: "active" },
  ];
  let audit: AuditRow[] = [
    { id: 1, ts: "2026-12-14 10:00:00", ip: "192.168.1.5", action: "device_paired", target: "d1", status: "ok", detail: "配对设备: Pixel", device_id: "d1" },
  ];
  const fake = createFakeBridge("main", {
    get_remote_status: () => status,
    list_local_addresses: () => [{ interface: "wlan0", ip: "192.168.1.2", family: "ipv4", scope: "private", label: "局域网 IPv4（同 Wi-Fi 直连）" }],
    start_remote_server: (args) => {
      status = { running: true, port: args.port as number, host: args.host as string, base_path: "", token: null };
      return status;
    },
    stop_remote_server: () => (status = stopped),
    start_pair_session: () => ({ challenge_id: "c", pin: "012345", qr_payload: "x".repeat(150), expires_in_secs: 60 }),
    cancel_pair_sessions: () => null,
    list_paired_devices: () => devices,
    revoke_paired_device: (args) => {
      devices = devices.map((d) => (d.device_id === args.deviceId ? { ...d, status: "revoked" } : d));
      return true;
    },
    delete_paired_device: (args) => {
      devices = devices.filter((d) => d.device_id !== args.deviceId);
      return true;
    },
    rename_paired_device: (args) => {
      devices = devices.map((d) => (d.device_id === args.deviceId ? { ...d, name: args.newName as string } : d));
      return true;
    },
    list_remote_audit_log: () => audit,
    run_security_audit: (args) => ({
      generated_at: "2026-12-14 10:00:00",
      overall: "fail",
      items: [
        { id: "running", title: "远程网关运行状态", level: "info", summary: "未运行", detail: null },
        {
          id: "tls",
          title: "公网传输加密",
          level: String(args.publicUrl ?? "").startsWith("https://") ? "pass" : "fail",
          summary: "publicUrl 未走 TLS",
          detail: "line one\nline two",
        },
      ],
      summary: { pass: 0, warn: 0, fail: 1 },
    }),
    clear_remote_audit_log: () => {
      const n = audit.length;
      audit = [];
      return n;
    },
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <PhonesView />
    </I18nProvider>,
  );
  return fake;
}

describe("phones view", () => {
  it("starts on the loopback by default, warns about plain HTTP and about exposure, and pairs with a PIN and a QR code", async () => {
    const fake = setup();
    await flush();
    expect(screen.getByTestId("phones-status").textContent).toBe("Stopped");
    expect(screen.getByTestId("phones-plain-http").textContent).toContain("plain HTTP");
    expect((screen.getByTestId("phones-host") as HTMLSelectElement).value).toBe("127.0.0.1");
    expect(screen.queryByTestId("phones-exposed")).toBeNull();
    expect((screen.getByTestId("phones-pair-start") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(screen.getByTestId("phones-host"), { target: { value: "192.168.1.2" } });
    expect(screen.getByTestId("phones-exposed")).toBeTruthy();
    fireEvent.click(screen.getByTestId("phones-start"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "start_remote_server")?.args).toEqual({ port: 8765, host: "192.168.1.2", basePath: null, token: null });
    expect(screen.getByTestId("phones-status").textContent).toBe("Running on 192.168.1.2:8765");

    fireEvent.click(screen.getByTestId("phones-pair-start"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "start_pair_session")?.args).toEqual({ publicUrl: "http://192.168.1.2:8765" });
    expect(screen.getByTestId("phones-pin").textContent).toBe("012345");
    expect(Number(screen.getByTestId("phones-qr").getAttribute("data-modules"))).toBeGreaterThan(21);
    expect(screen.queryByTestId("phones-loopback")).toBeNull();
    // A phone that paired closes the challenge on the desktop.
    act(() => fake.emit("remote:device-paired", { device_id: "d2", name: "x" }));
    await flush();
    expect(screen.queryByTestId("phones-pairing")).toBeNull();
  });

  it("each control waits only for its own work: the pairing is usable once the gateway runs, while its start still answers", async () => {
    const fake = setup();
    await flush();
    let answer: (value: RemoteStatus) => void = () => undefined;
    let status = stopped;
    fake.handle("get_remote_status", () => status);
    fake.handle("start_remote_server", () => {
      status = { running: true, port: 8765, host: "127.0.0.1", base_path: "", token: null };
      return new Promise<RemoteStatus>((resolve) => (answer = resolve));
    });
    fireEvent.click(screen.getByTestId("phones-start"));
    await flush();
    expect((screen.getByTestId("phones-start") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("phones-port") as HTMLInputElement).disabled).toBe(true);
    // The gateway's own report comes first; the start's answer later.
    act(() => fake.emit("remote:status-tick", null));
    await flush();
    expect(screen.getByTestId("phones-status").textContent).toBe("Running on 127.0.0.1:8765");
    expect((screen.getByTestId("phones-pair-start") as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByTestId("phones-stop") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("phones-check-run") as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByTestId("phones-pair-start"));
    await flush();
    expect(screen.getByTestId("phones-pin").textContent).toBe("012345");
    await act(async () => answer(status));
    expect((screen.getByTestId("phones-stop") as HTMLButtonElement).disabled).toBe(false);
  });

  it("a code for a gateway on the loopback says that no phone can reach it", async () => {
    setup();
    await flush();
    fireEvent.click(screen.getByTestId("phones-start"));
    await flush();
    fireEvent.click(screen.getByTestId("phones-pair-start"));
    await flush();
    expect(screen.getByTestId("phones-loopback").textContent).toContain("http://127.0.0.1:8765, an address of this computer only");
  });

  it.each([
    ["http://127.0.0.1:8765", true],
    ["http://127.1.2.3/x", true],
    ["http://localhost:1", true],
    ["http://[::1]:8765", true],
    ["http://192.168.1.2:8765", false],
    ["http://[fe80::1]:8765", false],
    ["not a url", false],
  ])("%s is loopback: %s", (url, want) => {
    expect(isLoopbackUrl(url)).toBe(want);
  });

  it("renames, revokes, then deletes a device and clears the audit log", async () => {
    const fake = setup();
    await flush();
    expect(screen.getByTestId("phones-audit").textContent).toContain("Pixel");
    fireEvent.click(screen.getByTestId("phones-rename"));
    fireEvent.change(screen.getByTestId("phones-rename-input"), { target: { value: "Tablet" } });
    fireEvent.click(screen.getByTestId("phones-rename-save"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "rename_paired_device")?.args).toEqual({ deviceId: "d1", newName: "Tablet" });
    expect(screen.getByTestId("phones-device-d1").textContent).toContain("Tablet");
    expect(screen.queryByTestId("phones-delete")).toBeNull();
    fireEvent.click(screen.getByTestId("phones-revoke"));
    await flush();
    expect(screen.getByTestId("phones-device-d1").textContent).toContain("Revoked");
    fireEvent.click(screen.getByTestId("phones-delete"));
    await flush();
    expect(screen.getByTestId("phones-no-devices")).toBeTruthy();
    fireEvent.click(screen.getByTestId("phones-audit-clear"));
    await flush();
    expect(screen.getByTestId("phones-audit-empty")).toBeTruthy();
  });

  it("runs the security self-check with the address typed and shows every item with its level", async () => {
    const fake = setup();
    await flush();
    expect(screen.queryByTestId("phones-check-report")).toBeNull();
    fireEvent.change(screen.getByTestId("phones-check-url"), { target: { value: "  http://phone.example  " } });
    fireEvent.click(screen.getByTestId("phones-check-run"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "run_security_audit")?.args).toEqual({ publicUrl: "http://phone.example" });
    expect(screen.getByTestId("phones-check-report").getAttribute("data-overall")).toBe("fail");
    expect(screen.getByTestId("phones-check-overall").textContent).toBe("Overall: fail · 0 passed, 0 warnings, 1 failed · 2026-12-14 10:00:00");
    expect(screen.getByTestId("phones-check-tls").getAttribute("data-level")).toBe("fail");
    expect(screen.getByTestId("phones-check-tls").textContent).toContain("line two");
    expect(screen.getByTestId("phones-check-running").textContent).toContain("info");
    fireEvent.change(screen.getByTestId("phones-check-url"), { target: { value: "" } });
    fireEvent.click(screen.getByTestId("phones-check-run"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "run_security_audit")[1]?.args).toEqual({ publicUrl: null });
  });

  it("gives the phone a concrete address when the gateway listens on every address", () => {
    const addrs = [{ interface: "eth0", ip: "fd00::2", family: "ipv6" as const, scope: "private" as const, label: "" }];
    expect(publicUrl("::", 8765, "/gw", addrs)).toBe("http://[fd00::2]:8765/gw");
    expect(publicUrl("0.0.0.0", 1, "", [])).toBe("http://127.0.0.1:1");
    expect(publicUrl("10.0.0.4", 2, "", addrs)).toBe("http://10.0.0.4:2");
  });
});
