#!/usr/bin/env bash
# Fails on an include that climbs to a higher floor or skips a folder's door. The floors, each
# folder's door and the folders each may include are written once, in docs/architecture.md,
# between the "floors" markers; this script reads them from there.
# Usage: scripts/check-includes.sh [REPOSITORY]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
exec /usr/bin/python3 - "$root" <<'PY'
import os
import re
import sys

root = sys.argv[1]
doc = os.path.join(root, "docs", "architecture.md")
text = open(doc, encoding="utf-8").read()
m = re.search(r"<!-- floors -->(.*?)<!-- /floors -->", text, re.S)
if not m:
    sys.exit(f"{doc}: no table between <!-- floors --> and <!-- /floors -->")

# | folder | door | may include |
folders = {}
for line in m.group(1).splitlines():
    cells = [c.strip().strip("`") for c in line.strip().strip("|").split("|")]
    if len(cells) != 3 or cells[0] in ("folder", "") or set(cells[0]) <= set("-: "):
        continue
    name, doors, below = cells
    folders[name] = {
        "doors": {d.strip().strip("`") for d in doors.split(",") if d.strip() not in ("", "-")},
        "below": {b.strip().strip("`") for b in below.split(",") if b.strip() not in ("", "-")},
    }
if not folders:
    sys.exit(f"{doc}: the floors table is empty")

# Headers made by the build (uic, the resource generator) are named as the build names them.
generated = {"ui_TForm1.h", "resources/TForm1Resource.h"}
# Tests and benchmarks stand above every floor and may reach a folder's inside.
above = {"tests", "bench"}

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
problems = []
for top in sorted(set(folders) | above):
    for dirpath, _, names in os.walk(os.path.join(root, top)):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    hit = include.match(line)
                    if not hit:
                        continue
                    target = hit.group(1)
                    where = f"{rel}:{number}: \"{target}\""
                    if target in generated:
                        continue
                    first = target.split("/", 1)[0]
                    if "/" not in target or not os.path.isfile(os.path.join(root, target)):
                        # A test's own helpers sit beside it under tests/.
                        if top in above and os.path.isfile(os.path.join(dirpath, target)):
                            continue
                        problems.append(f"{where}: not a path from the repository root")
                        continue
                    if first == top or top in above:
                        continue
                    if first not in folders:
                        problems.append(f"{where}: {first}/ is not a floor")
                    elif first not in folders[top]["below"]:
                        problems.append(f"{where}: {top}/ may not include {first}/ (not below it)")
                    elif target not in folders[first]["doors"]:
                        problems.append(f"{where}: skips {first}/'s door "
                                        f"({', '.join(sorted(folders[first]['doors']))})")
for p in problems:
    print(p)
if problems:
    print(f"{len(problems)} include(s) break the floors of docs/architecture.md")
    sys.exit(1)
print(f"includes: {len(folders)} floors, every include by its door")
PY
