const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;

/** 32-bit FNV-1a over UTF-16 code units: each unit is folded in whole, as one "byte". */
export function fnv1a32(text: string): number {
  let hash = FNV_OFFSET;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, FNV_PRIME) >>> 0;
  }
  return hash >>> 0;
}

/**
 * The suffix of workspace and floating-terminal window labels: the same
 * workspace and path always give the same label, so a second open finds the
 * window that is already there.
 */
export function labelHash(workspaceId: string, path: string): string {
  return fnv1a32(`${workspaceId}::${path}`).toString(16).padStart(8, "0");
}
