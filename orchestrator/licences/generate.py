#!/usr/bin/env python3
"""Writes the server's component list as a C++ source, from what the build
really uses: every library the link of the program names (and those the
compiler driver adds itself), and every header the sources include from
outside the repository, each mapped to the Debian package that owns it,
with that package's version, web address and copyright file.

  generate.py --ninja NINJA --build-dir DIR --target bin/kuv \
              --source-root DIR --out components.cpp [--web DIR]

With --web, the packages each front end's build bundles are listed too,
under its part ("Chat", "Console"), with the licence text each package
carries: web/package.json's "bundles" names the packages each front end
imports, and the lock gives what those bring along.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys


def link_command(ninja, build_dir, target):
    out = subprocess.run([ninja, "-C", build_dir, "-t", "commands", target],
                         check=True, capture_output=True, text=True).stdout
    lines = [l for l in out.splitlines() if f"-o {target}" in l]
    if not lines:
        sys.exit(f"generate.py: no link command for {target}")
    cmd = lines[-1]
    if "&&" in cmd:
        cmd = cmd.split("&&")[1]
    return shlex.split(cmd.split("&&")[0])


def linked_files(argv, build_dir):
    """The library files of the real link, from the driver's own plan."""
    plan = subprocess.run(argv + ["-###"], cwd=build_dir, capture_output=True, text=True).stderr
    collect = [l for l in plan.splitlines() if "collect2" in l or l.strip().startswith('"/usr/bin/ld')]
    if not collect:
        sys.exit("generate.py: the compiler driver showed no link step")
    args = shlex.split(collect[-1])
    search = [a[2:] for a in args if a.startswith("-L")]
    files = set()
    for a in args:
        if a.startswith("-l"):
            name = a[2:]
            for d in search:
                for cand in (f"lib{name}.so", f"lib{name}.a"):
                    p = os.path.join(d, cand)
                    if os.path.exists(p):
                        files.add(os.path.realpath(p))
                        break
                else:
                    continue
                break
        elif re.search(r"\.(so(\.[0-9.]+)?|a)$", a) and os.path.isabs(a):
            files.add(os.path.realpath(a))
    return files


def include_dirs(compiler):
    out = subprocess.run([compiler, "-x", "c++", "-std=c++23", "-E", "-v", "-"], input="",
                         capture_output=True, text=True).stderr
    dirs, on = [], False
    for line in out.splitlines():
        if line.startswith("#include <...> search starts here"):
            on = True
        elif line.startswith("End of search list"):
            on = False
        elif on:
            dirs.append(line.strip())
    return dirs


def linked_folders(argv, build_dir, source_root):
    """The source folders of the project's own libraries in the link."""
    folders = []
    for a in argv:
        if a.endswith(".a") and not os.path.isabs(a):
            folder = os.path.join(source_root, os.path.dirname(a))
            if os.path.isdir(folder):
                folders.append(folder)
    return folders


def included_files(folders, dirs):
    """Outside headers the linked sources name (tests aside), found on the
    compiler's search path."""
    names = set()
    pattern = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
    for folder in folders:
        for f in os.listdir(folder):
            if f.endswith((".cpp", ".h")) and "test" not in f:
                with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as fh:
                    names.update(pattern.findall(fh.read()))
    found = set()
    for name in names:
        for d in dirs:
            p = os.path.join(d, name)
            if os.path.exists(p):
                found.add(p)
                break
    return found


def search(paths):
    """dpkg -S over the paths: the packages, and the paths it knew."""
    pkgs, known = set(), set()
    paths = sorted(paths)
    for i in range(0, len(paths), 200):
        out = subprocess.run(["dpkg", "-S"] + paths[i:i + 200], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if ": " in line:
                names, path = line.split(": ", 1)
                known.add(path)
                for p in names.split(", "):
                    pkgs.add(p.split(":")[0])
    return pkgs, known


def owners(paths):
    """The package of each path. dpkg knows a file under the folder it was
    shipped in, which since /lib became /usr/lib may be either."""
    pkgs, known = search(paths)
    unknown = set(paths) - known
    other = {p[4:] if p.startswith("/usr/") else "/usr" + p for p in unknown}
    more, _ = search(other)
    return pkgs | more


def query(pkg):
    """The source package a binary package is built from, its version and web address."""
    out = subprocess.run(["dpkg-query", "-W", "-f=${source:Package}\t${source:Version}\t${Homepage}", pkg],
                         capture_output=True, text=True).stdout
    return out.split("\t")


SPDX = {"Expat": "MIT", "BSL-1.0": "BSL-1.0", "Boost": "BSL-1.0", "GPL-2+": "GPL-2.0-or-later",
        "GPL-2": "GPL-2.0-only", "GPL-3+": "GPL-3.0-or-later", "LGPL-2.1+": "LGPL-2.1-or-later",
        "LGPL-2+": "LGPL-2.0-or-later", "LGPL-2.1": "LGPL-2.1-only", "LGPL-3+": "LGPL-3.0-or-later",
        "Apache-2.0": "Apache-2.0", "BSD-3-clause": "BSD-3-Clause", "BSD-2-clause": "BSD-2-Clause",
        "BSD-C3": "BSD-3-Clause", "Zlib": "Zlib", "zlib": "Zlib", "ISC": "ISC", "MIT": "MIT", "curl": "curl", "OpenSSL": "OpenSSL",
        "public-domain": "", "PostgreSQL": "PostgreSQL"}


def licence_of(text):
    """The licence of the "Files: *" paragraph of a machine-readable copyright file."""
    if not text.startswith("Format:"):
        return ""
    for para in re.split(r"\n\s*\n", text):
        if re.search(r"^Files:\s*\*\s*$", para, re.M):
            m = re.search(r"^License:\s*(.+)$", para, re.M)
            if m:
                words = re.split(r"(\s+(?:or|and)\s+)", m.group(1).strip())
                return "".join(SPDX.get(w, w) if not w.strip() in ("or", "and") else w.upper() for w in words)
    return ""


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as fh:
        return fh.read()


def copyright_of(pkg):
    p = f"/usr/share/doc/{pkg}/copyright"
    if not os.path.exists(p):
        return ""
    with open(p, encoding="utf-8", errors="replace") as fh:
        return fh.read()


def bundled(lock, roots):
    """The lock's paths of `roots` and every package they depend on."""
    packages = lock.get("packages", {})
    for name in roots:
        if "node_modules/" + name not in packages:
            sys.exit(f"generate.py: {name}, named in web/package.json's bundles, is not in its package-lock")
    seen, todo = [], list(roots)
    while todo:
        name = todo.pop()
        path = "node_modules/" + name
        if path in seen or path not in packages:
            continue
        seen.append(path)
        todo += list(packages[path].get("dependencies", {}))
    return sorted(seen)


def web_components(web_dir):
    """The npm packages each web front end ships, from its package-lock."""
    with open(os.path.join(web_dir, "package-lock.json"), encoding="utf-8") as fh:
        lock = json.load(fh)
    with open(os.path.join(web_dir, "package.json"), encoding="utf-8") as fh:
        bundles = json.load(fh).get("bundles", {})
    out = []
    for part, roots in sorted(bundles.items()):
        for path in bundled(lock, roots):
            pkg = lock["packages"][path]
            if pkg.get("dev"):
                continue
            out.append(web_component(web_dir, path, pkg, part))
    return out


def web_component(web_dir, path, pkg, part):
    name = path.split("node_modules/")[-1]
    folder = os.path.join(web_dir, path)
    text, url = "", ""
    # A shipped package listed without its licence text would be a wrong
    # answer that looks right: its folder must be there.
    if not os.path.isdir(folder):
        sys.exit(f"generate.py: {name} is shipped but {folder} is missing: run scripts/install-deps")
    if os.path.isdir(folder):
        for f in sorted(os.listdir(folder)):
            if re.match(r"(?i)^(licen[cs]e|copying)", f) and os.path.isfile(os.path.join(folder, f)):
                text = read_text(os.path.join(folder, f))
                break
        try:
            with open(os.path.join(folder, "package.json"), encoding="utf-8") as fh:
                meta = json.load(fh)
            url = meta.get("homepage") or ""
            repo = meta.get("repository")
            if not url and isinstance(repo, dict):
                url = repo.get("url", "")
            elif not url and isinstance(repo, str):
                url = repo
        except (OSError, ValueError):
            pass
    url = re.sub(r"^git\+", "", url)
    return {"name": name, "version": pkg.get("version", ""), "part": part,
            "licence": pkg.get("license", ""), "text": text, "url": url}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ninja", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--source-root", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--web")
    a = ap.parse_args()

    argv = link_command(a.ninja, a.build_dir, a.target)
    build = os.path.realpath(a.build_dir)
    files = {f for f in linked_files(argv, a.build_dir) if not f.startswith(build)}
    files |= included_files(linked_folders(argv, a.build_dir, a.source_root), include_dirs(argv[0]))
    # One component per source package: a library and its headers (libssl3
    # and libssl-dev) are one piece of code under one licence.
    sources = {}
    for pkg in sorted(owners(files)):
        source, version, homepage = query(pkg)
        entry = sources.setdefault(source, {"name": source, "version": version, "part": "Server", "licence": "",
                                            "text": "", "url": homepage})
        if not entry["text"]:
            entry["text"] = copyright_of(pkg)
            entry["licence"] = licence_of(entry["text"])
        if not entry["url"]:
            entry["url"] = homepage
    listed = [e for _, e in sorted(sources.items())]
    if a.web and os.path.isfile(os.path.join(a.web, "package-lock.json")):
        listed += web_components(a.web)
    components = [{k: v for k, v in e.items() if v} for e in listed]
    data = json.dumps(components, ensure_ascii=False, indent=1)
    delim = "kuvlist"
    while f"){delim}\"" in data:
        delim += "x"
    # One literal per piece keeps every piece under the compilers' limits.
    pieces = [data[i:i + 60000] for i in range(0, len(data), 60000)] or [""]
    body = "\n".join(f'R"{delim}({p}){delim}"' for p in pieces)
    src = ("// Generated at build time by orchestrator/licences/generate.py.\n"
           "#include <string_view>\n\nnamespace kuv::licences {\n\n"
           f"extern const std::string_view kGeneratedComponents;\nconst std::string_view kGeneratedComponents =\n{body};\n\n"
           "}  // namespace kuv::licences\n")
    tmp = a.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write(src)
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
