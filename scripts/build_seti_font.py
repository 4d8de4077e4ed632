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
            # The SVGs leave wide margins: each outline is scaled to 85% of the em and centred in
            # the em square, so that a 14-pixel icon is as large as the text beside it.
            xmin, ymin, xmax, ymax = glyph.boundingBox()
            size = max(xmax - xmin, ymax - ymin)
            if size > 0:
                scale = 0.85 * font.em / size
                glyph.transform((scale, 0, 0, scale, -xmin * scale, -ymin * scale))
                xmin, ymin, xmax, ymax = glyph.boundingBox()
                middle = (font.ascent - font.descent) / 2
                glyph.transform((1, 0, 0, 1, (font.em - (xmax - xmin)) / 2 - xmin, middle - (ymax + ymin) / 2))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    font.generate(out)


if __name__ == "__main__":
    main()
