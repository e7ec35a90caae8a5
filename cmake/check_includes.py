#!/usr/bin/env python3
"""Fails when a library's sources include a header of a package the library
does not link.

The plan (written at configure time by cmake/layers.cmake) names the
library, its packages (one for a server library, the folders it is made of
for a desktop one), every package folder, the packages it links (its own and
its dependencies', directly or through theirs) and its source files. The
check reads those sources and the headers of the library's own packages
that they reach, and looks at every quoted include that names a file under
a root: its package (the longest package folder holding it) must be one of
the linked ones. A root given as PREFIX=PATH names its packages with the
prefix (desktop/=.../desktop: "shared/link/link.h" is of desktop/shared/link);
an include is looked for in the roots in the order given, as the compiler
looks for it in its include folders. Includes in angle brackets and files
outside the roots (generated headers) are not looked at.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def read_plan(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    target, package = lines[0], set(lines[1].split(";"))
    packages_at = lines.index("--packages")
    allowed_at = lines.index("--allowed")
    sources_at = lines.index("--sources")
    allowed = set(filter(None, lines[allowed_at + 1 : sources_at]))
    sources = list(filter(None, lines[sources_at + 1 :]))
    packages = set(filter(None, lines[packages_at + 1 : allowed_at]))
    return target, package, packages, allowed, sources


def package_of(path, packages):
    """The package whose folder holds `path` (relative to the root)."""
    parts = path.split("/")[:-1]
    while parts:
        candidate = "/".join(parts)
        if candidate in packages:
            return candidate
        parts.pop()
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, action="append", help="PATH or PREFIX=PATH")
    parser.add_argument("--plan", required=True)
    parser.add_argument("--stamp", help="touched when the check passes")
    args = parser.parse_args()
    roots = []
    for given in args.root:
        prefix, _, path = given.rpartition("=")
        roots.append((prefix, os.path.realpath(path)))
    target, package, packages, allowed, sources = read_plan(args.plan)

    faults = []
    seen = set()
    queue = [os.path.realpath(s) for s in sources]
    while queue:
        path = queue.pop()
        if path in seen or not os.path.exists(path):
            continue
        seen.add(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            found = next(((prefix, root) for prefix, root in roots if os.path.isfile(os.path.join(root, name))), None)
            if found is None:
                continue
            prefix, root = found
            theirs = package_of(prefix + name, packages)
            if theirs is None:
                continue
            if theirs in package:
                queue.append(os.path.realpath(os.path.join(root, name)))
                continue
            if theirs not in allowed:
                line = text.count("\n", 0, match.start()) + 1
                faults.append(
                    f'{path}:{line}: includes "{name}" of package {theirs}, which {target} does not link: '
                    f"add its library to DEPS if its layer allows (cmake/layers.cmake), or include something else"
                )
    for fault in sorted(faults):
        print(fault, file=sys.stderr)
    if faults:
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
