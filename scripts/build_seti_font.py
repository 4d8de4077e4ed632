#!/usr/bin/python3
"""Builds the "seti" file-icon font from the SVGs of the seti-icons npm package, each glyph at the
code point assets/fonts/seti_glyphs.json gives it (the same points the icon tables use). The
folder glyph comes from the codicons package, which the seti package does not carry.

usage: build_seti_font.py NODE_MODULES GLYPH_MAP OUT_TTF"""
import json
import os
import sys
import tempfile

import fontforge


def main():
    modules, glyph_map, out = sys.argv[1:4]
    icons = json.load(open(os.path.join(modules, "seti-icons/lib/icons.json")))
    with open(os.path.join(modules, "@vscode/codicons/src/icons/folder.svg")) as f:
        icons["folder"] = f.read()
    points = json.load(open(glyph_map))

    font = fontforge.font()
    font.fontname = font.familyname = font.fullname = "seti"
    font.encoding = "UnicodeFull"
    font.em = 1024
    with tempfile.TemporaryDirectory() as tmp:
        for name, point in sorted(points.items()):
            svg = os.path.join(tmp, name + ".svg")
            with open(svg, "w") as f:
                f.write(icons[name])
            glyph = font.createChar(int(point, 16), "seti_" + name.replace("-", "_"))
            glyph.importOutlines(svg)
            glyph.width = font.em
            # Centre the outline in its square; icons drawn on 32- and 16-unit boxes alike.
            xmin, ymin, xmax, ymax = glyph.boundingBox()
            if xmax > xmin:
                glyph.transform((1, 0, 0, 1, (font.em - (xmax - xmin)) / 2 - xmin, 0))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    font.generate(out)


if __name__ == "__main__":
    main()
