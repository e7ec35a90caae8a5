#!/usr/bin/env python3
"""Lists the tests CTest skipped, with the reason each gave, from the JUnit
files that ctest --output-junit wrote. With --allowed FILE, fails (exit 1) on
a skip whose reason matches none of the file's expressions."""
import argparse
import re
import sys
import xml.etree.ElementTree as ET


def reason(output):
    # GoogleTest prints "file:line: Skipped", the message, then "[  SKIPPED ]".
    m = re.search(r"Skipped\n(.*?)\n\[  SKIPPED \]", output or "", re.S)
    if m:
        return " ".join(m.group(1).split())
    return "no reason given"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("junit", nargs="+")
    p.add_argument("--allowed")
    a = p.parse_args()
    allowed = []
    if a.allowed:
        for line in open(a.allowed, encoding="utf-8"):
            line = line.strip()
            if line and not line.startswith("#"):
                allowed.append(re.compile(line))
    skipped = []
    for path in a.junit:
        for case in ET.parse(path).getroot().iter("testcase"):
            if case.get("status") == "notrun" or case.find("skipped") is not None:
                out = case.findtext("system-out") or ""
                # A test CTest did not run at all (a missing executable) is a
                # failure of its own, reported by CTest; only skips are listed.
                if "[  SKIPPED ]" in out:
                    skipped.append((case.get("name"), reason(out)))
    bad = []
    for name, why in skipped:
        ok = any(r.search(why) for r in allowed)
        print(f"skipped: {name}: {why}" + ("" if ok or not a.allowed else "  [not an allowed reason]"))
        if a.allowed and not ok:
            bad.append(name)
    print(f"skipped: {len(skipped)} test(s), {len(bad)} for a reason not in the allowed list")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
