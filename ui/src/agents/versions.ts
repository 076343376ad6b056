// What the install button of an agent offers, from what detection found and
// the versions the registry lists (newest first, as the back end sends them).

/** The version number inside a detection text ("2.0.14 (Claude Code)", "codex-cli 0.46.0", "v1.2.3"). */
export function versionNumber(text: string | null | undefined): string | null {
  if (!text) return null;
  const m = /(\d+)\.(\d+)(?:\.(\d+))?(?:-[0-9A-Za-z.-]+)?/.exec(text);
  return m ? m[0] : null;
}

/** Orders two version numbers; pre-releases ("1.2.0-beta") come before their release. */
export function compareVersions(a: string, b: string): number {
  const split = (v: string) => {
    const [core, pre] = v.split("-", 2) as [string, string | undefined];
    return { parts: core.split(".").map((p) => Number.parseInt(p, 10) || 0), pre };
  };
  const x = split(a);
  const y = split(b);
  for (let i = 0; i < Math.max(x.parts.length, y.parts.length); i++) {
    const d = (x.parts[i] ?? 0) - (y.parts[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  if (x.pre === y.pre) return 0;
  if (x.pre === undefined) return 1;
  if (y.pre === undefined) return -1;
  return x.pre < y.pre ? -1 : 1;
}

export type InstallOffer =
  /** Not installed: install (the latest, or the version chosen). */
  | { kind: "install" }
  /** Installed, the newest unknown (not listed yet, or the list is empty). */
  | { kind: "check" }
  /** Installed and nothing newer is listed. */
  | { kind: "upToDate"; version: string }
  /** A newer version is listed. */
  | { kind: "upgrade"; to: string };

export function installOffer(installed: boolean, detected: string | null, versions: readonly string[] | null): InstallOffer {
  if (!installed) return { kind: "install" };
  if (versions === null) return { kind: "check" };
  const current = versionNumber(detected);
  const newest = versions.find((v) => versionNumber(v) !== null);
  // An empty list says nothing about the installed version.
  if (!newest) return { kind: "check" };
  if (current && compareVersions(current, newest) >= 0) return { kind: "upToDate", version: current };
  return { kind: "upgrade", to: newest };
}
