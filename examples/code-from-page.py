#!/usr/bin/env python3
"""Writes the first C code block of a reference page to a file, so that
the build compiles the program a page shows.

Usage: code-from-page.py PAGE.md OUTPUT.c
"""
import re
import sys


def main():
    page, output = sys.argv[1:3]
    m = re.search(r'^```c\n(.*?)^```$', open(page).read(), re.S | re.M)
    if not m:
        print('%s: no ```c block' % page, file=sys.stderr)
        return 1
    with open(output, 'w') as f:
        f.write('#line %d "%s"\n' % (m.string.count('\n', 0, m.start(1)) + 1, page))
        f.write(m.group(1))
    return 0


if __name__ == '__main__':
    sys.exit(main())
