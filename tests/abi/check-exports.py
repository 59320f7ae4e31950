#!/usr/bin/env python3
"""Compares what the built libkelostream exports with its version script and
its public headers.

Usage: check-exports.py LIBRARY VERSION_SCRIPT INCLUDE_DIR PROJECT_VERSION

Fails when the object exports anything but kelo_* functions, when a kelo_*
function it defines is not under its node of the script (default version
"@@" in the newest node that lists it, "@" in older ones), when a name that
the script lists twice is defined under only one of its nodes or twice at the
same address, when a function declared in a public header has no node, when
the nodes are not one chain, or when the object's name (major.minor of
PROJECT_VERSION), soname (its major) or binding flags are wrong. Functions of the script that are not built yet are fine.
"""
import os
import re
import subprocess
import sys

failures = []


def fail(text):
    failures.append(text)


def parse_script(path):
    """Returns the nodes in order as (name, parent, [functions]) and whether
    the first node ends with local: *."""
    text = re.sub(r'/\*.*?\*/', '', open(path).read(), flags=re.S)
    nodes = []
    for m in re.finditer(r'([A-Z0-9_.]+)\s*\{(.*?)\}\s*([A-Z0-9_.]*)\s*;', text, re.S):
        name, body, parent = m.group(1), m.group(2), m.group(3) or None
        functions, local_all = [], False
        section = None
        for token in re.findall(r'[A-Za-z_][\w.]*\s*:|[^\s;]+\s*;', body):
            token = token.strip()
            if token.endswith(':'):
                section = token[:-1].strip()
            elif section == 'global':
                functions.append(token[:-1].strip())
            elif section == 'local' and token[:-1].strip() == '*':
                local_all = True
        nodes.append((name, parent, functions, local_all))
    return nodes


def header_functions(include_dir):
    names = set()
    for entry in sorted(os.listdir(include_dir)):
        if not entry.endswith('.h'):
            continue
        text = open(os.path.join(include_dir, entry)).read()
        text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
        text = re.sub(r'//[^\n]*', ' ', text)
        for m in re.finditer(r'\b(kelo_\w+)\s*\(', text):
            names.add((m.group(1), entry))
        # G_DECLARE_*_TYPE (Type, type_prefix, ...) declares <type_prefix>_get_type
        for m in re.finditer(r'G_DECLARE_\w+_TYPE\s*\(\s*\w+\s*,\s*(kelo_\w+)\s*,', text):
            names.add((m.group(1) + '_get_type', entry))
    return names


def readelf(*args):
    return subprocess.run(['readelf', *args], check=True, capture_output=True,
                          text=True).stdout


def main():
    library, script, include_dir, project_version = sys.argv[1:5]
    major, minor = project_version.split('.')[:2]
    soname = 'libkelostream.so.%s' % major
    nodes = parse_script(script)
    if not nodes:
        fail('no version nodes in %s' % script)
    node_names = [n[0] for n in nodes]

    # One linear chain, oldest first, everything else local in the first.
    for i, (name, parent, functions, local_all) in enumerate(nodes):
        expected_parent = nodes[i - 1][0] if i else None
        if parent != expected_parent:
            fail('node %s has parent %s, expected %s' % (name, parent, expected_parent))
        if i == 0 and not local_all:
            fail('the first node %s does not end with "local: *;"' % name)
        if not functions:
            fail('node %s adds no function' % name)

    nodes_of = {}
    for name, _, functions, _ in nodes:
        for function in functions:
            if not function.startswith('kelo_'):
                fail('the script exports %s, which is not a kelo_* function' % function)
            if name in nodes_of.get(function, []):
                fail('%s is listed twice in node %s' % (function, name))
            nodes_of.setdefault(function, []).append(name)

    # Every function a public header declares has a node.
    for function, header in sorted(header_functions(include_dir)):
        if function not in nodes_of:
            fail('%s (declared in %s) has no version node in the script' % (function, header))

    # What the object really exports.
    defined = {}
    for line in readelf('--dyn-syms', '-W', library).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(':').isdigit():
            continue
        kind, ndx, symbol = fields[3], fields[6], fields[7]
        if ndx == 'UND':
            continue
        if symbol in node_names and ndx == 'ABS':
            continue  # the definition of a version node
        m = re.fullmatch(r'([^@]+)(@@?)(.+)', symbol)
        if not m:
            fail('%s is exported without a version' % symbol)
            continue
        name, at, version = m.groups()
        if name == version and name in node_names and ndx == 'ABS':
            continue  # the definition of a version node
        if kind != 'FUNC' or not name.startswith('kelo_'):
            fail('%s (%s) is exported but is not a kelo_* function' % (symbol, kind))
            continue
        if name not in nodes_of:
            fail('%s is exported but is not in the script' % symbol)
            continue
        expected_default = nodes_of[name][-1]
        if version not in nodes_of[name]:
            fail('%s is exported under %s, the script puts it under %s'
                 % (name, version, ' and '.join(nodes_of[name])))
        elif (at == '@@') != (version == expected_default):
            fail('%s should be %s%s' % (symbol, name,
                 ('@@' if version == expected_default else '@') + version))
        defined.setdefault(name, []).append((version, fields[1]))

    for name, entries in sorted(defined.items()):
        if len(nodes_of[name]) > 1:
            versions = sorted(v for v, _ in entries)
            if versions != sorted(nodes_of[name]):
                fail('%s is defined under %s only; the script lists it under %s'
                     % (name, ', '.join(versions), ', '.join(nodes_of[name])))
            if len({address for _, address in entries}) != len(entries):
                fail('the versions of %s share one entry' % name)

    # Identity and binding of the object.
    file_name = '%s.%s' % (soname, minor)
    if os.path.basename(os.path.realpath(library)) != file_name:
        fail('the object is %s, not %s' % (os.path.basename(os.path.realpath(library)), file_name))
    dynamic = readelf('-d', '-W', library)
    if not re.search(r'\(SONAME\)\s+Library soname: \[%s\]' % re.escape(soname), dynamic):
        fail('the soname is not %s' % soname)
    if not (re.search(r'\(FLAGS\)\s+.*\bBIND_NOW\b', dynamic)
            or re.search(r'\(FLAGS_1\)\s+Flags:.*\bNOW\b', dynamic)):
        fail('the object is not linked with immediate binding')
    if 'GNU_RELRO' not in readelf('-l', '-W', library):
        fail('the object has no read-only relocations segment')

    for text in failures:
        print('FAIL: ' + text)
    built = len(defined)
    print('%d of %d script functions are built and exported correctly'
          % (built, len(nodes_of)) if not failures else '%d failures' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
