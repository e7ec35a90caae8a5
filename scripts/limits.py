#!/usr/bin/env python3
"""Checks the limits the code keeps, which nothing else checks:

- no class or struct has more than 40 public methods (constructors,
  destructors and deleted functions aside);
- no header of the application's services (orchestrator/app, the core
  layer) reaches more than 15 of the project's headers through its
  includes;
- no production code discards a result with a bare `(void)`: a result that
  may be dropped says so where it is made (`[[nodiscard]]` left off), and
  one that may not is handled.

Code that already goes past a limit is listed in scripts/limits-known.txt
with its figure; such an entry may only get better. A figure that grows, a
new entry, or an entry that is no longer needed (or is better than
written) fails, so that the list shrinks as the code is mended and never
hides a new case.

  scripts/limits.py [root]            check (the repository by default)
  scripts/limits.py --write [root]    rewrite the list from the tree as it is
"""
import os
import re
import sys

MAX_PUBLIC_METHODS = 40
MAX_CORE_HEADER_REACH = 15
KNOWN = "scripts/limits-known.txt"
ROOTS = ("orchestrator/", "desktop/")


def is_test(path):
    name = os.path.basename(path)
    return ("_test" in name or name.endswith("_bench.cpp") or "testkit" in name or "testpeer" in name
            or name.startswith(("test", "fake")) or "/testing/" in path or "/fixtures/" in path)


def sources():
    """The C++ files under the roots, relative to the working folder."""
    found = []
    for root in ROOTS:
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build"))
            found += [os.path.join(folder, f) for f in sorted(files) if f.endswith((".h", ".cpp"))]
    return found


def strip(text):
    """The code without comments, string and character literals and
    preprocessor lines (their length kept as spaces where it matters)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            continue
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
            continue
        if c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i + m.end())
                i = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""')
                continue
        if c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                # A digit separator (1'000).
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(c + c)
            continue
        out.append(c)
        line_start = c == "\n" or (line_start and c in " \t")
        i += 1
    return "".join(out)


def matching(code, open_at, opener="{", closer="}"):
    depth = 0
    for j in range(open_at, len(code)):
        if code[j] == opener:
            depth += 1
        elif code[j] == closer:
            depth -= 1
            if depth == 0:
                return j
    return len(code) - 1


def without_template_arguments(decl):
    """`std::function<void(int)> f` -> `std::function f`: a parenthesis
    inside template arguments makes no function."""
    out, depth = [], 0
    i = 0
    while i < len(decl):
        c = decl[i]
        if decl.startswith("operator", i):
            m = re.match(r"operator\s*(\(\)|[^\s(]+)", decl[i:])
            out.append(m.group(0))
            i += m.end()
            continue
        if c == "<" and depth == 0 and i > 0 and (decl[i - 1].isalnum() or decl[i - 1] in "_ :") and not decl.startswith("<<", i):
            depth = 1
        elif c == "<" and depth > 0:
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out)


CLASS = re.compile(r"\b(class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?(?::[^;{()]*)?\{")


def public_methods(code):
    """(name, public method count) of every class and struct defined in
    `code`, nested ones included."""
    found = []
    for m in CLASS.finditer(code):
        before = code[max(0, m.start() - 6):m.start()]
        if re.search(r"enum\s*$", before):
            continue
        name = m.group(2)
        body_open = m.end() - 1
        body_close = matching(code, body_open)
        body = code[body_open + 1:body_close]
        public = m.group(1) == "struct"
        count = 0
        i = 0
        while i < len(body):
            # One member: up to a ';' or a '{...}' at the top of the body.
            j = i
            while j < len(body) and body[j] not in ";{}":
                if body[j] == ":" and re.fullmatch(r"\s*(public|private|protected)\s*", body[i:j]):
                    break
                j += 1
            head = body[i:j].strip()
            access = re.fullmatch(r"(public|private|protected)", head)
            if access and j < len(body) and body[j] == ":":
                public = access.group(1) == "public"
                i = j + 1
                continue
            if j < len(body) and body[j] == "{":
                # Either a function's body, a nested type's body or a brace
                # initialiser; the text before says which.
                close = matching(body, j)
                tail = close + 1
                # A function body may be followed by nothing; a type by ';'.
                k = tail
                while k < len(body) and body[k] in " \t\n":
                    k += 1
                if k < len(body) and body[k] == ";" and not re.search(r"\)\s*(const|noexcept|override|final|\s)*$", head):
                    tail = k + 1
                if public and is_method(head, name):
                    count += 1
                i = tail
                continue
            if public and is_method(head, name):
                count += 1
            i = j + 1
        found.append((name, count))
    return found


def is_method(head, class_name):
    head = re.sub(r"^template\s*<.*?>\s*", "", head, flags=re.S) if head.startswith("template") else head
    if not head or re.match(r"(using|typedef|friend|static_assert|enum|class|struct|union|namespace)\b", head):
        return False
    if re.search(r"=\s*delete\s*$", head):
        return False
    flat = without_template_arguments(head)
    m = re.search(r"(~?\b\w+|operator\s*(?:\(\)|[^\s(]+))\s*\(", flat)
    if not m:
        return False
    if "=" in flat[:m.start()] and not flat[:m.start()].rstrip().endswith("operator"):
        return False
    fn = m.group(1)
    if fn.startswith("~") or fn == class_name or fn in ("if", "for", "while", "switch", "return", "sizeof", "decltype",
                                                        "alignas", "noexcept", "requires"):
        return False
    # `explicit(...)`, attributes and initialisers in parentheses are no method.
    return not re.match(r"\s*(\[\[|alignas\b)", flat)


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def header_reach(files):
    present = set(files)

    def resolve(cur, name):
        for root in (os.path.dirname(cur), "orchestrator", "desktop", "."):
            p = os.path.normpath(os.path.join(root, name))
            if p in present:
                return p
        return None

    graph = {}
    for f in files:
        with open(f, errors="replace") as fh:
            graph[f] = [p for p in (resolve(f, n) for n in INCLUDE.findall(fh.read())) if p]

    def reach(h):
        seen, todo = set(), [h]
        while todo:
            for y in graph.get(todo.pop(), []):
                if y not in seen:
                    seen.add(y)
                    todo.append(y)
        seen.discard(h)
        return len(seen)

    return {h: reach(h) for h in files if h.startswith("orchestrator/app/") and h.endswith(".h") and not is_test(h)}


# `(void)f()` and `static_cast<void>(f())` alike; `f(void)` is no discard.
DISCARD = re.compile(r"\(void\)\s*(?=[\w:*(!])|\bstatic_cast\s*<\s*void\s*>\s*\(")


def measure():
    files = sources()
    figures = {}
    for f in files:
        if is_test(f):
            continue
        with open(f, errors="replace") as fh:
            code = strip(fh.read())
        for name, count in public_methods(code):
            if count > MAX_PUBLIC_METHODS:
                key = f"public-methods {f} {name}"
                figures[key] = max(figures.get(key, 0), count)
        discards = len(DISCARD.findall(code))
        if discards:
            figures[f"void-discards {f}"] = discards
    for h, n in header_reach(files).items():
        if n > MAX_CORE_HEADER_REACH:
            figures[f"header-reach {h}"] = n
    return figures


def read_known():
    known = {}
    if os.path.exists(KNOWN):
        for line in open(KNOWN):
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, figure = line.rpartition(" ")
                known[key] = int(figure)
    return known


HEADER = """# Code past a limit that scripts/limits.py checks, with its figure: the
# public methods of a class (at most 40), the project headers an
# application header reaches (at most 15), the discarded results of a file,
# by (void) or static_cast<void> (none). An entry may only get better; when
# it does, lower or remove it here (scripts/limits.py --write), and add none.
"""


def main():
    args = [a for a in sys.argv[1:] if a != "--write"]
    os.chdir(args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    figures = measure()
    if "--write" in sys.argv[1:]:
        with open(KNOWN, "w") as out:
            out.write(HEADER)
            for key in sorted(figures):
                out.write(f"{key} {figures[key]}\n")
        return 0
    known = read_known()
    problems = []
    limits = {"public-methods": f"more than {MAX_PUBLIC_METHODS} public methods",
              "header-reach": f"reaches more than {MAX_CORE_HEADER_REACH} project headers",
              "void-discards": "discards a result with (void) or static_cast<void>"}
    for key, n in sorted(figures.items()):
        kind = key.split(" ", 1)[0]
        if key not in known:
            problems.append(f"{key.split(' ', 1)[1]}: {limits[kind]} ({n})")
        elif n > known[key]:
            problems.append(f"{key.split(' ', 1)[1]}: {limits[kind]}, {n} where {known[key]} were known")
    for key, n in sorted(known.items()):
        got = figures.get(key, 0)
        if got < n:
            problems.append(f"{key}: now {got}, better than the {n} in {KNOWN}: lower it there "
                            "(scripts/limits.py --write)")
    for p in problems:
        print(f"limits: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
