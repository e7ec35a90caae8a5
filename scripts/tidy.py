#!/usr/bin/env python3
"""Runs clang-tidy over the files of a compile database, skipping each file
whose exact input was already found clean.

Usage: tidy.py DATABASE_DIR FILE_REGEX JOBS CLEAN_LIST [clang-tidy argument...]

JOBS clang-tidy processes run at once; with KUV_LINT_NARROW naming a file,
only JOBS run while that file exists and every processor's worth once it is
gone (a run beside other work widens when that work is done). The files
are read largest first, so that no long one is left alone at the end. The
files of one unity batch (DATABASE_DIR/batches.json names each entry's) are read
together, in one clang-tidy run, where more than one of them is to be read.

A file's input is what clang-tidy reads of it: the file preprocessed with
its comments kept (so NOLINT markers count), with every header it includes,
under the arguments given, read by this clang-tidy with these .clang-tidy
files. Its digest, with the checkout's own path taken out so that another
clone of the same tree gets the same one, is looked up in CLEAN_LIST (one
digest a line); a file found there had no finding and is not read again.
Findings are printed once each, sorted; the exit status is 1 when there
were any. A run over every file rewrites CLEAN_LIST with the digests of
the files clean now; a narrowed run adds to it.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import threading
import time

TIDY = "clang-tidy-16"
CLANG = "clang++-16"


def main():
    db_dir, regex, jobs, clean_path = sys.argv[1:5]
    tidy_args = sys.argv[5:]
    root = os.getcwd()
    entries = json.load(open(os.path.join(db_dir, "compile_commands.json")))
    batches_path = os.path.join(db_dir, "batches.json")
    batch_list = json.load(open(batches_path)) if os.path.exists(batches_path) else [None] * len(entries)
    pattern = re.compile(regex)
    batch_of = {id(e): b for e, b in zip(entries, batch_list) if pattern.search(e["file"])}
    entries = [e for e in entries if pattern.search(e["file"])]
    whole = regex.endswith("/(orchestrator|desktop|tests|bench)/")

    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True, check=True).stdout
    configs = subprocess.run(["git", "ls-files", "-z", "*.clang-tidy", ".clang-tidy"], capture_output=True,
                             check=True).stdout.split(b"\0")
    common = hashlib.sha256()
    common.update(version.encode())
    for c in sorted(x for x in configs if x):
        common.update(c + b"\0" + open(c, "rb").read())
    common.update("\0".join(tidy_args).replace(root, "@").encode())
    extra = [a[len("-extra-arg="):] for a in tidy_args if a.startswith("-extra-arg=")]

    def digest_sized(e):
        args = shlex.split(e["command"])
        out = [CLANG]
        skip = False
        for a in args[1:]:
            if skip:
                skip = False
            elif a == "-o":
                skip = True
            elif a != "-c":
                out.append(a)
        out += extra + ["-E", "-C", "-o", "-"]
        r = subprocess.run(out, cwd=e["directory"], capture_output=True)
        if r.returncode != 0:
            return None, 0  # clang-tidy reports why
        h = common.copy()
        h.update(e["file"].replace(root, "@").encode() + b"\0")
        h.update(r.stdout.replace(root.encode(), b"@"))
        return h.hexdigest(), len(r.stdout)

    sizes = {}

    def digest(e):
        d, size = digest_sized(e)
        sizes[e["file"]] = size
        return d

    narrow_flag = os.environ.get("KUV_LINT_NARROW")
    wide = max(int(jobs), os.cpu_count() or 1) if narrow_flag else int(jobs)
    permits = threading.Semaphore(int(jobs))

    def widen():
        while os.path.exists(narrow_flag):
            time.sleep(2)
        for _ in range(wide - int(jobs)):
            permits.release()

    def tidy(db, path, extra_args=()):
        with permits:
            r = subprocess.run([TIDY, "-p", db, "-quiet"] + tidy_args + list(extra_args) + [path],
                               capture_output=True, text=True)
        # What is found in a batch's own file (it includes sources) is not ours.
        found = [l for l in r.stdout.splitlines()
                 if re.search(r"(warning|error):", l) and not l.startswith(path + ":")]
        return r.returncode == 0 and not found, found

    known = set()
    if os.path.exists(clean_path):
        known = {l.strip() for l in open(clean_path) if l.strip()}

    with concurrent.futures.ThreadPoolExecutor(max_workers=int(jobs)) as pool:
        digests = list(pool.map(digest, entries))
    todo = [(e, d) for e, d in zip(entries, digests) if d is None or d not in known]

    # The files of one unity batch that are to be read are read together, in
    # one clang-tidy over a file that includes them in the batch's order,
    # under the batch's command: the headers they share (the standard
    # library, Boost, GoogleTest) are parsed and matched once instead of
    # once a file, which is most of clang-tidy's time. A file alone in its
    # batch, or under a folder with a .clang-tidy of its own (which a batch
    # would not read), is read alone. Each file is still read without the
    # precompiled header, and the release build compiles every server and
    # desktop source on its own.
    nested = [os.path.dirname(os.path.join(root, c.decode())) + "/" for c in configs
              if c and os.path.dirname(c.decode())]
    groups = {}
    units = []
    for e, d in todo:
        b = batch_of.get(id(e))
        if b is None or any(e["file"].startswith(n) for n in nested):
            units.append(([(e, d)], None))
        else:
            groups.setdefault(b[0], []).append((b[1], e, d))
    batch_dir = os.path.join(db_dir, "batches")
    os.makedirs(batch_dir, exist_ok=True)
    for old in os.listdir(batch_dir):
        if old != "db":
            os.remove(os.path.join(batch_dir, old))
    batch_db = []
    for unity, members in groups.items():
        members.sort(key=lambda m: m[0])
        if len(members) == 1:
            units.append(([(members[0][1], members[0][2])], None))
            continue
        e0 = members[0][1]
        name = hashlib.sha256("\0".join([unity] + [m[1]["file"] for m in members]).encode()).hexdigest()[:16]
        path = os.path.join(os.path.abspath(batch_dir), name + os.path.splitext(unity)[1])
        with open(path, "w") as f:
            f.writelines(f'#include "{m[1]["file"]}"\n' for m in members)
        batch_db.append(dict(directory=e0["directory"], file=path, command=e0["command"].replace(e0["file"], path)))
        units.append(([(m[1], m[2]) for m in members], path))
    batch_db_dir = os.path.join(batch_dir, "db")
    os.makedirs(batch_db_dir, exist_ok=True)
    json.dump(batch_db, open(os.path.join(batch_db_dir, "compile_commands.json"), "w"), indent=0)

    def read(unit):
        members, batch = unit
        if batch is None:
            return tidy(db_dir, members[0][0]["file"])
        # Including sources is what a batch does; any other finding counts.
        return tidy(batch_db_dir, batch, ["-warnings-as-errors=*,-bugprone-suspicious-include"])

    # A file's preprocessed size is a fair guess at how long clang-tidy takes.
    units.sort(key=lambda u: -sum(sizes.get(e["file"], 0) for e, _ in u[0]))
    if narrow_flag:
        threading.Thread(target=widen, daemon=True).start()
    with concurrent.futures.ThreadPoolExecutor(max_workers=wide) as pool:
        results = list(pool.map(read, units))

    clean = {d for d in digests if d is not None and d in known}
    findings = set()
    for (members, _), (ok, found) in zip(units, results):
        findings.update(found)
        if ok:
            clean.update(d for _, d in members if d is not None)
    print(f"lint: clang-tidy read {len(todo)} of {len(entries)} files in {len(units)} runs; the others were read"
          " clean before",
          file=sys.stderr)
    keep = clean if whole else clean | known
    with open(clean_path + ".new", "w") as f:
        f.writelines(d + "\n" for d in sorted(keep))
    os.replace(clean_path + ".new", clean_path)
    for l in sorted(findings):
        print(l)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
