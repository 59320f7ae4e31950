#!/usr/bin/env python3
"""make-reference.py mends, in pages as gi-docgen writes them, each thing
gi-docgen renders wrongly for this library, and leaves the rest alone."""

import pathlib
import subprocess
import sys
import tempfile

MAKE = pathlib.Path(sys.argv[1])

HEADER = "typedef struct\n{\n  gsize count;\n  KeloResolution resolutions[];\n} KeloResolutionSet;\n"

CASES = [
    ("version node",
     '<p><span class="emblem available-next" title="This method will be available in the next '
     'stable release">unstable</span>&nbsp;<span class="emblem available">since: 1.875</span></p>',
     '<p><span class="emblem available" title="The version node of the symbol in '
     'libkelostream.so.1">symbol version: KELOSTREAM_1.875</span></p>'),
    ("version node in the body", "<p>Available since: 9.186</p>",
     "<p>Symbol version: <code>KELOSTREAM_9.186</code></p>"),
    ("comma after self",
     '<span class="n">self</span>\n<span class="w">  </span><span class="n">GError</span>',
     '<span class="n">self</span><span class="p">,</span>\n<span class="w">  </span>'
     '<span class="n">GError</span>'),
    ("flexible array",
     '<span class="n">None</span><span class="w"> </span><span class="n">resolutions</span>'
     '<span class="p">;</span>',
     '<span class="n">KeloResolution</span><span class="w"> </span><span class="n">resolutions'
     '</span><span class="p">[];</span>'),
    ("empty rows",
     '<table>\n        <tr><td><em>Website</em></td><td><a href="" class="external"></a></td></tr>'
     '\n        <tr><td><em>Source</em></td><td><a href="" class="external"></a></td></tr>\n'
     '      </table>',
     '<table>\n      </table>'),
    ("a comma already there",
     '<span class="n">self</span><span class="p">,</span>\n<span class="w">  </span>'
     '<span class="n">guint</span>',
     None),
    ("page link", '<a href="descriptors.md">D</a> <a href="thread-safety.md#events">T</a>',
     '<a href="descriptors.html">D</a> <a href="thread-safety.html#events">T</a>'),
    ("link to no page", '<a href="CONTRIBUTING.md">C</a>', None),
    ("another unknown type",
     '<span class="n">None</span><span class="w"> </span><span class="n">other</span>'
     '<span class="p">;</span>',
     None),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "include").mkdir()
        (root / "include" / "kelo-channel.h").write_text(HEADER)
        out = root / "out"
        out.mkdir()
        for i, (name, page, _) in enumerate(CASES):
            (out / ("page%d.html" % i)).write_text(page)
        for made in ("descriptors", "thread-safety"):
            (out / (made + ".html")).write_text("")
        r = subprocess.run([sys.executable, str(MAKE), str(out), str(root / "include"), "true"])
        if r.returncode != 0:
            failures.append("make-reference.py failed with %d" % r.returncode)
        for i, (name, page, expected) in enumerate(CASES):
            got = (out / ("page%d.html" % i)).read_text()
            want = page if expected is None else expected
            if got != want:
                failures.append("%s: got %r, not %r" % (name, got, want))
        failing = subprocess.run([sys.executable, str(MAKE), str(out), str(root / "include"), "false"])
        if failing.returncode == 0:
            failures.append("a failing gi-docgen does not fail the reference")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
