#!/usr/bin/env python3
"""Counts the calls the HTTP handlers make on the store's interfaces.

A handler asks the application's services for what it needs (a verb of the
domain) and never reaches the store itself. A call on a store interface is
a member call, in production code under orchestrator/api, of a method of an
abstract class declared under orchestrator/store/: `st.Users()` as much as
`conv.Agent().GetSession(...)` or a store held in a handler's dependencies.
A chain of calls that begins at one place (`a.Store.Users().GetByID(...)`)
reaches the store once and counts once. clang-query finds them with the types the compiler sees, so the figure is
exact; a file it cannot read fails the check.

Each package of orchestrator/api that still makes such calls is listed in
scripts/storecalls-known.txt with its figure. An entry may only get
better: a figure that grows, a new package, or an entry better than written
fails.

  scripts/storecalls.py <compile-db-folder> [root]            check
  scripts/storecalls.py --write <compile-db-folder> [root]    rewrite the list
  scripts/storecalls.py --show <compile-db-folder> [root]     print every call

The root is the repository by default.

The compile database is the one the lint reads (build/lint): each file on
its own, without g++'s precompiled header.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from limits import is_test  # noqa: E402

KNOWN = "scripts/storecalls-known.txt"
ROOT = "orchestrator/api/"
MATCHER = ('match cxxMemberCallExpr(isExpansionInFileMatching("/orchestrator/api/"), '
           'callee(cxxMethodDecl(ofClass(cxxRecordDecl(isExpansionInFileMatching("/orchestrator/store/"), '
           'hasMethod(isPure()))))))')
BINDS = re.compile(r'^(/[^:]+):(\d+):(\d+): note: "root" binds here$', re.MULTILINE)
QUERY = ["clang-query-16", "--extra-arg=-std=c++2b", "--extra-arg=-U__cpp_concepts",
         "--extra-arg=-D__cpp_concepts=202002L", "--extra-arg=-Wno-unknown-warning-option"]


def package_of(path):
    """orchestrator/api/chatroutes/chat.cpp -> api/chatroutes."""
    rel = os.path.relpath(path, os.getcwd())
    parts = rel.split("/")
    return "api/" + parts[2] if len(parts) > 3 else "api"


def query(db, source):
    """The places of the calls clang-query finds in `source` and the headers it
    includes, or an error."""
    run = subprocess.run(QUERY + ["-p", db, "-c", "set output diag", "-c", MATCHER, source],
                         capture_output=True, text=True)
    text = run.stdout + run.stderr
    if run.returncode != 0 or re.search(r"^\S+: error: ", text, re.MULTILINE):
        errors = [line for line in text.splitlines() if ": error: " in line][:3]
        return None, f"{source}: clang-query could not read it: " + "; ".join(errors or [f"exit {run.returncode}"])
    return {(f, int(line), int(col)) for f, line, col in BINDS.findall(text)}, None


def measure(db):
    here = os.getcwd()
    entries = json.load(open(os.path.join(db, "compile_commands.json")))
    sources = sorted({e["file"] for e in entries
                      if e["file"].startswith(os.path.join(here, ROOT)) and e["file"].endswith(".cpp")
                      and not is_test(os.path.relpath(e["file"], here))})
    if not sources:
        raise SystemExit(f"storecalls: no source of {ROOT} in {db}/compile_commands.json")
    calls, problems = set(), []
    jobs = int(os.environ.get("KUV_LINT_JOBS") or os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for found, error in pool.map(lambda s: query(db, s), sources):
            if error:
                problems.append(error)
            else:
                calls |= found
    calls = {c for c in calls if not is_test(os.path.relpath(c[0], here))}
    return calls, problems


HEADER = """# The calls on the store's interfaces that the HTTP handlers of a package
# still make, counted by scripts/storecalls.py. An entry may only get
# better; when it does, lower or remove it here (scripts/storecalls.py
# --write <compile-db-folder>), and add none.
"""


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    db = os.path.abspath(args[0])
    os.chdir(args[1] if len(args) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    calls, problems = measure(db)
    figures = {}
    for f, _, _ in calls:
        figures[package_of(f)] = figures.get(package_of(f), 0) + 1
    if "--show" in sys.argv[1:]:
        for f, line, col in sorted(calls):
            print(f"{os.path.relpath(f)}:{line}:{col}")
    if "--write" in sys.argv[1:] and not problems:
        with open(KNOWN, "w") as out:
            out.write(HEADER)
            for key in sorted(figures):
                out.write(f"{key} {figures[key]}\n")
    elif "--write" not in sys.argv[1:]:
        known = {}
        if os.path.exists(KNOWN):
            for line in open(KNOWN):
                line = line.strip()
                if line and not line.startswith("#"):
                    key, _, n = line.rpartition(" ")
                    known[key] = int(n)
        for key, n in sorted(figures.items()):
            if key not in known:
                problems.append(f"{key}: calls the store's interfaces {n} times; ask a service of orchestrator/app")
            elif n > known[key]:
                problems.append(f"{key}: calls the store's interfaces {n} times where {known[key]} were known")
        for key, n in sorted(known.items()):
            if figures.get(key, 0) < n:
                problems.append(f"{key}: now {figures.get(key, 0)}, better than the {n} in {KNOWN}: lower it there "
                                "(scripts/storecalls.py --write)")
    print(f"storecalls: {len(calls)} in all: " + ", ".join(f"{k} {v}" for k, v in sorted(figures.items())))
    for p in problems:
        print(f"storecalls: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
