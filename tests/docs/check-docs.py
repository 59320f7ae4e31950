#!/usr/bin/env python3
"""Fails when a public function or type has no reference documentation.

Every function declared in include/*.h needs a gtk-doc block ("/**",
" * name:") in the library sources or the headers, with a description, an
"@param:" line for each parameter, a "Returns:" line unless it returns
void, a "Since:" line naming the release of its version node in
lib/libkelostream.map, and a "Deprecated:" line exactly when the header
marks it G_DEPRECATED. Every public type needs a block too, enumerations one
"@MEMBER:" line per value and structures one "@field:" line per field, in
the file that defines the type: the source with its G_DEFINE_*_TYPE for an
object type, the header for the others. Run as

    check-docs.py SOURCE_ROOT
"""

import pathlib
import re
import sys

COMMENT = re.compile(r"/\*.*?\*/", re.S)
DOC_BLOCK = re.compile(r"/\*\*\s*\n(.*?)\*/", re.S)
IDENT = re.compile(r"[A-Za-z_]\w*")


def declarations(header_text):
    """Yields (kind, name, details) for every public declaration."""
    text = COMMENT.sub(" ", header_text)
    text = re.sub(r"^\s*#.*?(?<!\\)$", " ", text, flags=re.M | re.S)
    text = text.replace("G_BEGIN_DECLS", " ").replace("G_END_DECLS", " ")

    for m in re.finditer(r"G_DECLARE_(?:FINAL|DERIVABLE)_TYPE\s*\(\s*(\w+)", text):
        yield "type", m.group(1), None
    deprecated = set(re.findall(r"\bG_DEPRECATED(?:_FOR)?\b(?:\s*\([^()]*\))?[^;(]*?\b(kelo_\w+)\s*\(", text))
    text = re.sub(r"G_\w+\s*\([^()]*\)", " ", text)

    for m in re.finditer(r"typedef\s+(struct|enum)\s*\w*\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S):
        body = m.group(2)
        if m.group(1) == "enum":
            members = [IDENT.match(e.strip()).group(0) for e in body.split(",") if e.strip()]
        else:
            members = [re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*$", f.strip())[0]
                       for f in body.split(";") if f.strip()]
        yield m.group(1), m.group(3), members
    text = re.sub(r"typedef\s+(struct|enum)\s*\w*\s*\{.*?\}\s*\w+\s*;", " ", text, flags=re.S)

    for m in re.finditer(r"typedef\s+[^;(]*\(\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;", text):
        yield "callback", m.group(1), params(m.group(2))
    for m in re.finditer(r"typedef\s+struct\s+\w+\s+(\w+)\s*;", text):
        yield "type", m.group(1), None
    text = re.sub(r"typedef[^;]*;", " ", text)

    for stmt in text.split(";"):
        m = re.fullmatch(r"\s*([\w\s\*]+?)\b(kelo_\w+)\s*\(([^()]*)\)(?:\s*G_GNUC_\w+)*\s*", stmt, re.S)
        if m:
            returns = m.group(1).split() != ["void"]
            yield "function", m.group(2), (params(m.group(3)), returns, m.group(2) in deprecated)


def params(text):
    names = []
    for p in text.split(","):
        p = p.strip()
        if p in ("", "void"):
            continue
        names.append("..." if p == "..." else IDENT.findall(p)[-1])
    return names


def constants(header_text):
    """Object-like macros with a value that bindings see as constants."""
    for m in re.finditer(r"^#define\s+(KELO_\w+)\s+(\(?-?[0-9][^\n]*)$", header_text, re.M):
        yield m.group(1)
    for m in re.finditer(r"^#define\s+(KELO_ERROR)\s", header_text, re.M):
        yield m.group(1)


def version_nodes(script):
    """Maps each exported function to the release of its version node; a
    name listed in two nodes gets the later one, its default version."""
    releases = {}
    for m in re.finditer(r"^\s*\w+?_(\d+(?:\.\d+)*)\s*\{(.*?)\}", script, re.M | re.S):
        for name in re.findall(r"^\s*(kelo_\w+)\s*;", m.group(2), re.M):
            releases[name] = m.group(1)
    return releases


def camel_to_snake(name):
    """KeloStream -> kelo_stream, KeloAV1Profile -> kelo_av1_profile."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).lower()


def doc_blocks(paths):
    blocks = {}
    for path in paths:
        for m in DOC_BLOCK.finditer(path.read_text(encoding="utf-8")):
            lines = [re.sub(r"^\s*\*? ?", "", line) for line in m.group(1).splitlines()]
            head = re.fullmatch(r"(?:SECTION:)?([\w.]+):(?:\s*\(.*\))?\s*", lines[0].strip()) if lines else None
            if head:
                blocks.setdefault(head.group(1), []).append((path, "\n".join(lines[1:])))
    return blocks


def definitions(paths):
    """Maps each object type to the source file whose G_DEFINE_*_TYPE defines it."""
    homes = {}
    for path in paths:
        for m in re.finditer(r"\bG_DEFINE_(?:FINAL_)?TYPE\w*\s*\(\s*(\w+)", path.read_text(encoding="utf-8")):
            homes[m.group(1)] = path
    return homes


def check_home(kind, name, header, blocks, homes):
    """A type is documented once, where it is defined."""
    found = blocks.get(name)
    if kind == "function" or not found or len(found) > 1:
        return []
    home = homes.get(name, header)
    if found[0][0] != home:
        return [f"{name} is documented in {found[0][0].name}, not in {home.name}, which defines it"]
    return []


def check(kind, name, details, blocks, releases):
    found = blocks.get(name)
    if not found:
        return [f"{kind} {name} has no documentation block"]
    if len(found) > 1:
        return [f"{name} is documented twice: " + ", ".join(str(p) for p, _ in found)]
    body = found[0][1]
    tags = set(re.findall(r"^@(\w+|\.\.\.)\s*:", body, re.M))
    text = re.sub(r"^@(\w+|\.\.\.)\s*:.*$", "", body, flags=re.M)
    text = re.sub(r"^(Returns|Since|Deprecated|Stability)\s*:.*$", "", text, flags=re.M)
    problems = []
    if not text.strip():
        problems.append(f"{name} has no description")
    wanted = []
    if kind == "function":
        wanted, returns, deprecated = details
        if returns and not re.search(r"^Returns\s*:\s*(\(.*?\)\s*:?)?\s*\S", body, re.M):
            problems.append(f"{name} does not say what it returns")
        since = re.findall(r"^Since\s*:\s*(\S*)", body, re.M)
        release = releases.get(name)
        if not since:
            problems.append(f"{name} does not say Since: {release or 'its release'}")
        elif release and since != [release]:
            problems.append(f"{name} says Since: {', '.join(since)}, but its version node is of {release}")
        documented = bool(re.search(r"^Deprecated\s*:\s*\S", body, re.M))
        if deprecated and not documented:
            problems.append(f"{name} is G_DEPRECATED but has no Deprecated: line")
        elif documented and not deprecated:
            problems.append(f"{name} says Deprecated: but its declaration is not G_DEPRECATED")
    elif kind in ("enum", "struct", "callback"):
        wanted = details
    for p in wanted:
        if p not in tags:
            problems.append(f"{name} does not describe @{p}")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    headers = sorted((root / "include").glob("*.h"))
    sources = sorted((root / "lib").rglob("*.cpp")) + headers
    blocks = doc_blocks(sources)
    homes = definitions(sources)

    script = (root / "lib" / "libkelostream.map").read_text(encoding="utf-8")
    releases = version_nodes(script)

    problems = []
    declared = set()
    for header in headers:
        text = header.read_text(encoding="utf-8")
        for kind, name, details in declarations(text):
            declared.add(name)
            problems += [f"{header.name}: {p}" for p in check(kind, name, details, blocks, releases)]
            problems += [f"{header.name}: {p}" for p in check_home(kind, name, header, blocks, homes)]
        for name in constants(text):
            declared.add(name)
            problems += [f"{header.name}: {p}" for p in check("constant", name, None, blocks, releases)]

    # Guards the header parser: every exported function must have been seen,
    # except the type functions that G_DECLARE_*_TYPE declares.
    for name in sorted(set(re.findall(r"^\s*(kelo_\w+)\s*;", script, re.M))):
        if name not in declared and not any(
            name == camel_to_snake(t) + "_get_type" for t in declared if t[:1].isupper()
        ):
            problems.append(f"{name} is exported but no declaration of it was found in include/")
    for p in problems:
        print(p)
    print(f"{len(declared)} public declarations, {len(problems)} documentation problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
