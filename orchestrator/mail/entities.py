#!/usr/bin/env python3
"""Writes the HTML5 named character references as a C++ table, sorted by name."""
import html.entities
import sys


def literal(text: str) -> str:
    return '"' + ''.join('\\x%02x' % b for b in text.encode('utf-8')) + '"'


def main() -> None:
    rows = sorted(html.entities.html5.items())
    with open(sys.argv[1], 'w', encoding='utf-8') as out:
        out.write('// Made by entities.py from Python\'s html.entities.html5.\n')
        out.write('static constexpr NamedReference kNamedReferences[] = {\n')
        for name, value in rows:
            out.write('    {%s, %s},\n' % (literal(name), literal(value)))
        out.write('};\n')


main()
