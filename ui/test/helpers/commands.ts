/** A `list_commands` answer naming `names` (every one an inline command without arguments). */
export function commandList(names: readonly string[]) {
  return names.map((name) => ({ name, kind: "inline", args: [] as string[] }));
}
