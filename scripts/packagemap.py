#!/usr/bin/env python3
"""Checks orchestrator/README.md against the folders it maps.

Every package folder (a folder under orchestrator/ whose CMakeLists.txt
makes a kuv_library) must be named in the list of packages: by its path
(`store/sqldb`), or, for a nested folder, by its last part in the entry of
the folder above it (`mysql` in the entry of `sqlguard`). Every file the
README names must exist: a path with a folder is read from orchestrator/
(or the top of the repository), a bare file name from the folder of the
package whose entry names it, or anywhere in orchestrator/ in the rest of
the text. Prints what is missing and exits with 1.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "orchestrator")
README = os.path.join(SERVER, "README.md")
FILE = re.compile(r"^[\w./-]+\.(h|cpp|cmake|txt|md|sql|json)$")


def packages():
    found = []
    for folder, _, files in os.walk(SERVER):
        if "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt")) as f:
                if re.search(r"^\s*kuv_library\(", f.read(), re.M):
                    found.append(os.path.relpath(folder, SERVER))
    return sorted(found)


def entries(text):
    """The list of packages: for each entry, the names it starts with and
    every quoted word in it."""
    section = text.split("## Packages", 1)[1].split("\n## ", 1)[0]
    out = []
    for item in re.split(r"\n- ", "\n" + section)[1:]:
        head = item.split(" (", 1)[0]
        out.append((re.findall(r"`([^`]+)`", head), re.findall(r"`([^`]+)`", item)))
    return out


def exists_anywhere(name):
    for _, _, files in os.walk(SERVER):
        if name in files:
            return True
    return False


def main():
    with open(README) as f:
        text = f.read()
    listed = entries(text)
    problems = []
    for p in packages():
        if any(p in names for names, _ in listed):
            continue
        parent, _, last = p.rpartition("/")
        named_under = False
        while parent and not named_under:
            for names, words in listed:
                if parent in names and any(w == last or w.startswith(last + "/") for w in words):
                    named_under = True
            last = parent.rpartition("/")[2] + "/" + last
            parent = parent.rpartition("/")[0]
        if not named_under:
            problems.append(f"the package {p} is not in the list of packages")
    # Files named in an entry are read from its package's folder first.
    for names, words in listed:
        for w in words:
            if not FILE.match(w):
                continue
            places = [os.path.join(SERVER, w), os.path.join(ROOT, w)]
            places += [os.path.join(SERVER, n, w) for n in names]
            if not any(os.path.exists(x) for x in places) and ("/" in w or not exists_anywhere(w)):
                problems.append(f"{w} (in the entry of {', '.join(names)}) does not exist")
    rest = text.split("## Packages", 1)[0] + text.split("## Packages", 1)[1].split("\n## ", 1)[-1]
    for w in re.findall(r"`([^` ]+)`", rest):
        if not FILE.match(w):
            continue
        if "/" in w:
            ok = os.path.exists(os.path.join(SERVER, w)) or os.path.exists(os.path.join(ROOT, w))
        else:
            ok = exists_anywhere(w)
        if not ok:
            problems.append(f"{w} does not exist")
    for p in sorted(set(problems)):
        print(f"orchestrator/README.md: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
