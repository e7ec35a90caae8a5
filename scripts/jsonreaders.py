#!/usr/bin/env python3
"""Fails when the server's code reads JSON with the JSON library's own
parser instead of base/jsonenc's depth-checked readers.

The library builds a value of any depth, and the code that copies, compares
or writes values recurses once per level: one text nested a few thousand
deep overflows a thread's stack and ends the process for everyone. So every
way into the library's parser (parse, accept, sax_parse, the binary forms,
the _json literal and >> into a value) is allowed only in
orchestrator/base/jsonenc.*. Tests read the server's own answers and are
left out.

Usage: jsonreaders.py [root]   (the repository by default)
"""
import os
import re
import sys

CALL = re.compile(r'\b(?:json|Json|ordered_json|basic_json(?:<[^;{}]*?>)?)\s*::\s*'
                  r'(?:parse|accept|sax_parse|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\s*\(')
LITERAL = re.compile(r'"\s*_json\b|\boperator\s*""\s*_json\b')
EXTRACTOR = re.compile(r'\boperator\s*>>\s*\(')
# A name the file declares with a JSON type, which `>>` could read into.
DECLARED = re.compile(r'\b(?:Json|json|ordered_json)\s*&?\s+(\w+)\s*[;={(,)]')
TESTS = re.compile(r'(_test|_test_util|_fixture_test|_testkit)\.(cpp|h)$|^orchestrator/testing/')
ALLOWED = ('orchestrator/base/jsonenc.h', 'orchestrator/base/jsonenc.cpp')


def faults(path, text):
    lines = [line.split('//')[0] for line in text.splitlines()]
    names = sorted({m.group(1) for line in lines for m in DECLARED.finditer(line)})
    # Space before >> tells a stream from the end of two template lists.
    into = re.compile(r'[\w)\]]\s+>>\s*(?:' + '|'.join(map(re.escape, names)) + r')\b') if names else None
    for n, code in enumerate(lines, 1):
        if CALL.search(code) or LITERAL.search(code) or EXTRACTOR.search(code) or (into and into.search(code)):
            yield f'{path}:{n}: {code.strip()}'


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    found = []
    for folder, dirs, files in os.walk(os.path.join(root, 'orchestrator')):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(('.cpp', '.h')):
                continue
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/')
            if path in ALLOWED or TESTS.search(path):
                continue
            with open(os.path.join(folder, name), encoding='utf-8', errors='replace') as f:
                found.extend(faults(path, f.read()))
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print('lint: read JSON with base::ParseJson and its kin (base/jsonenc.h), which refuse values nested '
              'deeper than the server can walk', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
