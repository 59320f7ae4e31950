#!/usr/bin/env python3
"""The public headers compile in the programs that applications write.

Usage: check-headers.py CC CXX INCLUDE_DIR

A C11 program that includes only <kelostream.h> compiles without a warning,
and each public header compiles alone, as C and as C++, with nothing but GLib
on the include path (so a header that leans on an internal one fails).
"""
import os
import subprocess
import sys
import tempfile


def main():
    cc, cxx, include_dir = sys.argv[1:4]
    glib = subprocess.run(['pkg-config', '--cflags', 'glib-2.0', 'gobject-2.0'], check=True,
                          capture_output=True, text=True).stdout.split()
    headers = sorted(h for h in os.listdir(include_dir) if h.endswith('.h'))
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        def compile(compiler, std, name, source):
            nonlocal failures
            path = os.path.join(tmp, name)
            with open(path, 'w') as f:
                f.write(source)
            cmd = [compiler, '-std=' + std, '-Wall', '-Wextra', '-Werror', '-fsyntax-only',
                   '-I' + include_dir, *glib, path]
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                failures += 1
                print('FAIL: %s as %s:\n%s' % (name, std, r.stderr))

        compile(cc, 'c11', 'umbrella.c',
                '#include <kelostream.h>\n'
                'int main (void) { return kelo_error_quark () == 0; }\n')
        for header in headers:
            source = '#include <%s>\n#include <%s>\nint main (void) { return 0; }\n' % (
                header, header)
            base = header[:-2]
            compile(cc, 'c11', base + '-alone.c', source)
            compile(cxx, 'c++17', base + '-alone.cpp', source)
    print('%d headers checked, %d failures' % (len(headers), failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
