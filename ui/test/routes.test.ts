import { describe, expect, it } from "vitest";
import { parseRoute } from "../src/routing/routes";

describe("parseRoute", () => {
  it.each([
    ["", "main", {}],
    ["#/", "main", {}],
    ["#/session/42", "session", { sessionId: "42" }],
    ["#/workspace/%2Fhome%2Fu%2F%E9%A1%B9%E7%9B%AE", "workspace", { projectPathEncoded: "/home/u/项目" }],
    ["#/floating-terminal/%2Ftmp", "floating-terminal", { cwdEncoded: "/tmp" }],
    ["#/preview?url=https%3A%2F%2Fexample.test%2F", "preview", {}],
    ["#/extframe", "extframe", {}],
    ["#/extmenu", "extmenu", {}],
    ["#/voice-overlay", "voice-overlay", {}],
    ["#/voice-history", "voice-history", {}],
    ["#/desktop-pet", "desktop-pet", {}],
    ["#/pet-ultimate", "pet-ultimate", {}],
    ["#/dev/voice-test", "dev-voice-test", {}],
    ["#/extmenu/", "extmenu", {}],
  ])("%s shows %s", (hash, view, params) => {
    const route = parseRoute(hash);
    expect(route.view).toBe(view);
    expect(route.params).toEqual(params);
  });

  it("keeps the query of the hash", () => {
    const route = parseRoute("#/workspace/%2Fsrv?view=files&ws=remote%3A3&file=a.ts");
    expect(route.params).toEqual({ projectPathEncoded: "/srv" });
    expect(route.query.get("ws")).toBe("remote:3");
    expect(route.query.get("file")).toBe("a.ts");
    expect(parseRoute("#/preview?url=https%3A%2F%2Fx.test%2Fa%3Fb%3D1").query.get("url")).toBe("https://x.test/a?b=1");
  });

  it.each([
    "#/settings",
    "#/session",
    "#/session/",
    "#/session/1/extra",
    "#/dev",
    "#/workspace/%E0%A4%A",
    "#/Preview",
  ])("unknown or malformed %s goes to the main view", (hash) => {
    expect(parseRoute(hash).view).toBe("main");
  });
});
