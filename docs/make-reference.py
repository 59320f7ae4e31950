#!/usr/bin/env python3
"""Makes the API reference with gi-docgen, then mends what gi-docgen renders
wrongly for this library.

Usage: make-reference.py OUTPUT_DIR HEADER_DIR GI_DOCGEN [ARGUMENT...]

Runs GI_DOCGEN with its arguments (which write OUTPUT_DIR), then, in every
page of OUTPUT_DIR, with the public headers of HEADER_DIR:

- A "Since:" of this library names the version node of the symbol in
  libkelostream.so.1 (KELOSTREAM_1.875), not a release of the library, so
  it is shown as the symbol version it is; gi-docgen, taking it for a
  release newer than the library's, would also call it "unstable".
- A method that takes only its instance and a GError lacks the comma
  between the two in gi-docgen's C declaration.
- A structure's flexible array member has no C type in the GIR and shows
  as "None"; it is written as the header declares it.
- The Website and Source rows are dropped: the project names neither.
- The pages link one another by their Markdown names (descriptors.md), so
  that they read as Markdown in the source tree too; in the reference
  those links go to the pages made of them.
"""

import pathlib
import re
import subprocess
import sys

NODE_TITLE = "The version node of the symbol in libkelostream.so.1"

MENDS = [
    (re.compile(r'<span class="emblem available-next"[^>]*>unstable</span>(&nbsp;)?'), ""),
    (re.compile(r'<span class="emblem available">since: ([0-9.]+)</span>'),
     r'<span class="emblem available" title="%s">symbol version: KELOSTREAM_\1</span>'
     % NODE_TITLE),
    (re.compile(r"<p>Available since: ([0-9.]+)</p>"),
     r"<p>Symbol version: <code>KELOSTREAM_\1</code></p>"),
    (re.compile(r'(<span class="n">self</span>)(\n<span class="w">  </span><span class="n">GError</span>)'),
     r'\1<span class="p">,</span>\2'),
    (re.compile(r'<span class="n">None</span><span class="w"> </span><span class="n">(\w+)</span>'
                r'<span class="p">;</span>'),
     None),
    (re.compile(r'\s*<tr><td><em>(Website|Source)</em></td><td><a href="" class="external"></a>'
                r'</td></tr>'),
     ""),
]


def flexible_arrays(header_dir):
    """Maps each flexible array member's name to its element type, as the
    public headers declare it ("KeloResolution resolutions[];")."""
    members = {}
    for header in pathlib.Path(header_dir).glob("*.h"):
        for m in re.finditer(r"^\s*(\w+)\s+(\w+)\[\];", header.read_text(encoding="utf-8"), re.M):
            members[m.group(2)] = m.group(1)
    return members


def mend(text, members):
    for pattern, replacement in MENDS:
        if replacement is None:
            def array(m):
                element = members.get(m.group(1))
                if element is None:
                    return m.group(0)
                return ('<span class="n">%s</span><span class="w"> </span><span class="n">%s</span>'
                        '<span class="p">[];</span>' % (element, m.group(1)))
            text = pattern.sub(array, text)
        else:
            text = pattern.sub(replacement, text)
    return text


def page_links(text, pages):
    """href="descriptors.md" to "descriptors.html" where that page exists."""
    def link(m):
        if m.group(1) not in pages:
            return m.group(0)
        return 'href="%s.html%s"' % (m.group(1), m.group(2) or "")
    return re.sub(r'href="([\w-]+)\.md(#[^"]*)?"', link, text)


def main():
    output, header_dir, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    r = subprocess.run(command)
    if r.returncode != 0:
        return r.returncode
    members = flexible_arrays(header_dir)
    pages = {p.stem for p in pathlib.Path(output).glob("*.html")}
    for page in pathlib.Path(output).glob("*.html"):
        text = page.read_text(encoding="utf-8")
        mended = page_links(mend(text, members), pages)
        if mended != text:
            page.write_text(mended, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
