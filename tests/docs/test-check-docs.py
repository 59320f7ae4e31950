#!/usr/bin/env python3
"""check-docs.py passes a small documented tree and names each fault that
is put into it."""

import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check-docs.py")

HEADER = """\
#pragma once
#include <glib-object.h>
G_BEGIN_DECLS
/**
 * KELO_THING_MAX:
 *
 * The largest thing.
 */
#define KELO_THING_MAX 16u
/**
 * KeloShape:
 * @KELO_SHAPE_ROUND: round
 * @KELO_SHAPE_FLAT: flat
 *
 * Shapes of a thing.
 */
typedef enum
{
  KELO_SHAPE_ROUND = 0,
  KELO_SHAPE_FLAT = 1,
} KeloShape;
/**
 * KeloSpot:
 * @x: across
 * @y: down
 *
 * A place.
 */
typedef struct
{
  guint x;
  guint y[2];
} KeloSpot;
#define KELO_TYPE_THING (kelo_thing_get_type ())
G_DECLARE_FINAL_TYPE (KeloThing, kelo_thing, KELO, THING, GObject)
gboolean kelo_thing_move (KeloThing *thing, const KeloSpot *to,
                          GError **error);
G_DEPRECATED_FOR (kelo_thing_move)
void kelo_thing_drop (KeloThing *thing, ...) G_GNUC_NULL_TERMINATED;
G_END_DECLS
"""

SOURCE = """\
/**
 * KeloThing:
 *
 * A thing.
 */
G_DEFINE_FINAL_TYPE (KeloThing, kelo_thing, G_TYPE_OBJECT)
/**
 * kelo_thing_move:
 * @thing: a thing
 * @to: where to
 * @error: return location for a #GError, or %NULL
 *
 * Moves @thing.
 *
 * Returns: %TRUE when it moved.
 *
 * Since: 1.0
 */
/**
 * kelo_thing_drop: (skip)
 * @thing: a thing
 * @...: names, ended by %NULL
 *
 * Drops parts of @thing.
 *
 * Since: 1.2
 * Deprecated: Use kelo_thing_move() instead.
 */
"""

MAP = """\
KELO_1.0 {
  global:
    kelo_thing_get_type;
    kelo_thing_move;
  local:
    *;
};

KELO_1.2 {
  global:
    kelo_thing_drop;
} KELO_1.0;
"""

# (what is broken, file, text replaced, replacement, expected problem)
CASES = [
    ("parameter", "src", " * @to: where to\n", "", "kelo_thing_move does not describe @to"),
    ("varargs", "src", " * @...: names, ended by %NULL\n", "", "kelo_thing_drop does not describe @..."),
    ("return value", "src", " * Returns: %TRUE when it moved.\n", "", "kelo_thing_move does not say what it returns"),
    ("description", "src", " * Moves @thing.\n *\n", "", "kelo_thing_move has no description"),
    ("function block", "src", "kelo_thing_move:", "kelo_thing_moves:", "function kelo_thing_move has no documentation block"),
    ("object type", "src", " * KeloThing:", " * KeloThink:", "type KeloThing has no documentation block"),
    ("enum member", "hdr", " * @KELO_SHAPE_FLAT: flat\n", "", "KeloShape does not describe @KELO_SHAPE_FLAT"),
    ("array field", "hdr", " * @y: down\n", "", "KeloSpot does not describe @y"),
    ("constant", "hdr", " * KELO_THING_MAX:", " * KELO_THING_MIN:", "constant KELO_THING_MAX has no documentation block"),
    ("twice", "hdr", "G_END_DECLS", "/**\n * kelo_thing_move:\n *\n * Again.\n */\nG_END_DECLS",
     "kelo_thing_move is documented twice"),
    ("since", "src", " * Since: 1.2\n", "", "kelo_thing_drop does not say Since: 1.2"),
    ("since of another node", "src", "Since: 1.2", "Since: 1.0",
     "kelo_thing_drop says Since: 1.0, but its version node is of 1.2"),
    ("deprecation text", "src", " * Deprecated: Use kelo_thing_move() instead.\n", "",
     "kelo_thing_drop is G_DEPRECATED but has no Deprecated: line"),
    ("deprecation attribute", "hdr", "G_DEPRECATED_FOR (kelo_thing_move)\n", "",
     "kelo_thing_drop says Deprecated: but its declaration is not G_DEPRECATED"),
    ("parser", "map", "kelo_thing_drop;", "kelo_thing_drop;\n    kelo_thing_lost;",
     "kelo_thing_lost is exported but no declaration of it was found in include/"),
]

# (what is misplaced, its block, the file it leaves, the file it goes to,
# expected problem)
MOVES = [
    ("object type", "/**\n * KeloThing:\n *\n * A thing.\n */\n", "src", "hdr",
     "KeloThing is documented in kelo-thing.h, not in kelo-thing.cpp, which defines it"),
    ("enumeration", "/**\n * KeloShape:\n * @KELO_SHAPE_ROUND: round\n * @KELO_SHAPE_FLAT: flat\n *\n"
     " * Shapes of a thing.\n */\n", "hdr", "src",
     "KeloShape is documented in kelo-thing.cpp, not in kelo-thing.h, which defines it"),
]


def run(hdr, src, map_):
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        (root / "include").mkdir()
        (root / "lib" / "kelo-thing").mkdir(parents=True)
        (root / "include" / "kelo-thing.h").write_text(hdr)
        (root / "lib" / "kelo-thing" / "kelo-thing.cpp").write_text(src)
        (root / "lib" / "libkelostream.map").write_text(map_)
        r = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
        return r.returncode, r.stdout


def main():
    failures = []
    code, out = run(HEADER, SOURCE, MAP)
    if code != 0:
        failures.append(f"the documented tree fails:\n{out}")
    for what, where, old, new, expected in CASES:
        files = {"hdr": HEADER, "src": SOURCE, "map": MAP}
        assert old in files[where], what
        files[where] = files[where].replace(old, new, 1)
        code, out = run(files["hdr"], files["src"], files["map"])
        if code == 0 or expected not in out:
            failures.append(f"{what}: expected a failure naming '{expected}', got status {code}:\n{out}")
    for what, block, source, target, expected in MOVES:
        files = {"hdr": HEADER, "src": SOURCE}
        assert block in files[source], what
        files[source] = files[source].replace(block, "", 1)
        files[target] += block
        code, out = run(files["hdr"], files["src"], MAP)
        if code == 0 or expected not in out:
            failures.append(f"{what} moved: expected a failure naming '{expected}', got status {code}:\n{out}")
    for f in failures:
        print(f)
    print(f"{len(CASES) + len(MOVES) + 1 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
