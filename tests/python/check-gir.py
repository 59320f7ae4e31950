#!/usr/bin/env python3
"""Checks what bindings see in Kelo-1.0.gir: every exported function is
there; varargs functions are not introspectable while their _strv twins
are; buffers are frames; lists name their element type; and ownership of
the results that matter is as documented.

    check-gir.py Kelo-1.0.gir VERSION_SCRIPT
"""

import re
import sys
import xml.etree.ElementTree as ET

CORE = "{http://www.gtk.org/introspection/core/1.0}"
C_ID = "{http://www.gtk.org/introspection/c/1.0}identifier"

# (C function, what to look at, expected value)
EXPECTED = [
    ("kelo_stream_get_buffer", "return type", "Frame"),
    ("kelo_stream_get_buffer", "return transfer", "full"),
    ("kelo_stream_snapshot", "return type", "Frame"),
    ("kelo_stream_buffer_alloc", "return type", "Frame"),
    ("kelo_buffer_new", "return type", "Frame"),
    ("kelo_buffer_get_data", "instance type", "Frame"),
    ("kelo_stream_buffer_unref", "param buffer", "Frame inout full"),
    ("kelo_stream_buffer_enqueue", "param buffer", "Frame in none"),
    ("kelo_frame_get_extra_info", "return transfer", "none"),
    ("kelo_map_get_string", "return transfer", "none"),
    ("kelo_map_get_string", "param size", "gsize out full"),
    ("kelo_map_dup_string", "return transfer", "full"),
    ("kelo_channel_get_all", "return type", "GLib.List<Channel>"),
    ("kelo_channel_get_filtered", "return type", "GLib.List<Channel>"),
    ("kelo_stream_get_all", "return type", "GLib.List<Stream>"),
    ("kelo_channel_get_crop", "param width", "guint out full"),
    ("kelo_map_get_uint32x2", "return type", "array[2]<guint32>"),
    ("kelo_map_contains_strv", "param names", "array<utf8> in none"),
    ("kelo_stream_new", "param release_func", "ReleaseFunc in none forever"),
    ("kelo_frame_take_chunk", "introspectable", "0"),
    ("kelo_error_is_expected", "introspectable", "0"),
]


def type_name(node):
    t = node.find(CORE + "type")
    if t is not None:
        inner = t.find(CORE + "type")
        return t.get("name") + (f"<{inner.get('name')}>" if inner is not None else "")
    a = node.find(CORE + "array")
    if a is not None:
        size = f"[{a.get('fixed-size')}]" if a.get("fixed-size") else ""
        return f"array{size}<{a.find(CORE + 'type').get('name')}>"
    return "varargs" if node.find(CORE + "varargs") is not None else "?"


def describe(fn, what):
    if what == "introspectable":
        return fn.get("introspectable", "1")
    ret = fn.find(CORE + "return-value")
    if what == "return type":
        return type_name(ret)
    if what == "return transfer":
        return ret.get("transfer-ownership")
    params = fn.find(CORE + "parameters")
    params = [] if params is None else list(params)
    if what == "instance type":
        inst = [p for p in params if p.tag == CORE + "instance-parameter"]
        return type_name(inst[0]) if inst else "none"
    name = what.split()[1]
    for p in params:
        if p.get("name") == name:
            text = f"{type_name(p)} {p.get('direction', 'in')} {p.get('transfer-ownership')}"
            return text + (f" {p.get('scope')}" if p.get("scope") else "")
    return "missing"


def main():
    root = ET.parse(sys.argv[1]).getroot()
    script = open(sys.argv[2], encoding="utf-8").read()
    functions = {}
    for kind in ("function", "method", "constructor"):
        for fn in root.iter(CORE + kind):
            # A function moved to a type is listed twice; keep the real one.
            if fn.get("moved-to") is None or fn.get(C_ID) not in functions:
                functions[fn.get(C_ID)] = fn

    problems = []
    exported = set(re.findall(r"^\s*(kelo_\w+)\s*;", script, re.M))
    for name in sorted(exported):
        if name not in functions and not name.endswith("_get_type"):
            problems.append(f"{name} is exported but missing from the GIR")

    for name, fn in sorted(functions.items()):
        params = fn.find(CORE + "parameters")
        varargs = params is not None and any(p.find(CORE + "varargs") is not None for p in params)
        if varargs:
            twin = functions.get(name[: -len("_va")] + "_strv") if name.endswith("_va") else None
            if fn.get("introspectable") != "0":
                problems.append(f"{name} takes varargs but is introspectable")
            if twin is None or twin.get("introspectable") == "0":
                problems.append(f"{name} has no introspectable _strv twin")
        if fn.get("introspectable") != "0":
            for node in fn.iter(CORE + "type"):
                if node.get("name") == "Buffer":
                    problems.append(f"{name} uses the Buffer record instead of Frame")
            ret = fn.find(CORE + "return-value")
            if ret is not None and type_name(ret).startswith("GLib.List<gpointer"):
                problems.append(f"{name} returns a list without its element type")

    for name, what, expected in EXPECTED:
        fn = functions.get(name)
        got = describe(fn, what) if fn is not None else "no such function"
        if got != expected:
            problems.append(f"{name}: {what} is {got!r}, expected {expected!r}")

    for p in problems:
        print(p)
    print(f"{len(functions)} functions in the GIR, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
