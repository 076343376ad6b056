#!/usr/bin/env python3
"""Every settings key the sources read or write is declared in the catalogue.

Finds the keys at the call sites of the settings accessors (a literal, a
constant defined anywhere in src/, or a literal prefix followed by `+` for a
family) and checks each against the declarations of
src/database/setting_catalogue.cpp. Prints each undeclared key with where it
is used and exits 1 when there is one.
"""
import argparse
import pathlib
import re
import sys

ACCESSORS = (
    r"get_setting|get_setting_raw|store_setting|delete_setting_value|unmasked_setting|read_setting|write_setting"
    r"|setting|setting_true|setting_value|proxy_setting|(?<![.>])get|(?:store|s|settings_store)(?:\.|->)(?:get|set|remove)|deps_\.setting"
)
# The key is the accessor's first argument, or its second after a connection
# or a store (`db.conn`, `s.db`, `settings`).
CALL = re.compile(
    r"\b(?:" + ACCESSORS + r")\s*\(\s*(?:[\w.>\-]+(?:\(\))?\s*,\s*)?"
    r"(?P<arg>std::string\(\s*\"[^\"]*\"\s*\)|\"[^\"]*\"|(?:\w+::)*k[A-Z]\w*)(?P<rest>\s*\+)?"
)
CONSTANT = re.compile(r"constexpr\s+(?:const\s+char\s*\*|std::string_view|auto)\s+(k[A-Z]\w*)\s*=\s*\"([^\"]*)\"")
DECL = re.compile(r"^\s*\{\"([^\"]+)\",\s*\"(\w+)\",\s*T::\w+,.*?\}", re.M)


def declarations(catalogue: pathlib.Path):
    exact, families = set(), []
    for m in DECL.finditer(catalogue.read_text()):
        key = m.group(1)
        line = m.group(0)
        if line.rstrip("},").rstrip().endswith("true") and key.endswith("."):
            families.append(key)
        else:
            exact.add(key)
    return exact, families


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    args = ap.parse_args()
    src = pathlib.Path(args.src)
    catalogue = src / "database" / "setting_catalogue.cpp"
    exact, families = declarations(catalogue)
    if not exact:
        print(f"FAIL: no declarations read from {catalogue}", file=sys.stderr)
        return 1
    files = [p for p in src.rglob("*") if p.suffix in (".cpp", ".h") and p != catalogue]
    constants = {}
    for p in files:
        for m in CONSTANT.finditer(p.read_text(errors="replace")):
            constants.setdefault(m.group(1), m.group(2))
    bad, seen = [], 0
    for p in files:
        text = p.read_text(errors="replace")
        for m in CALL.finditer(text):
            arg = m.group("arg")
            if arg.startswith("std::string("):
                key = re.search(r"\"([^\"]*)\"", arg).group(1)
            elif arg.startswith('"'):
                key = arg[1:-1]
            else:
                name = arg.split("::")[-1]
                if name not in constants:
                    continue
                key = constants[name]
            # Environment variables (all capitals) share the accessor names.
            if not key or "/" in key or " " in key or re.fullmatch(r"[A-Z0-9_]+", key):
                continue
            seen += 1
            line = text.count("\n", 0, m.start()) + 1
            where = f"{p.relative_to(src)}:{line}"
            if m.group("rest"):
                if not any(key.startswith(f) or f.startswith(key) for f in families):
                    bad.append(f"{where}: the family \"{key}…\" is not declared")
            elif key not in exact and not any(key.startswith(f) and len(key) > len(f) for f in families):
                bad.append(f"{where}: the setting \"{key}\" is not declared")
    for b in bad:
        print(b, file=sys.stderr)
    if bad:
        print(f"FAIL: declare these settings in {catalogue.relative_to(src.parent)}", file=sys.stderr)
        return 1
    if seen == 0:
        print("FAIL: no settings accessor found; the check reads nothing", file=sys.stderr)
        return 1
    print(f"setting keys: every key at {seen} call sites is declared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
