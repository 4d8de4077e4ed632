#!/usr/bin/env python3
"""Writes the file-icon tables (src/services/coding_workspace/seti_icon_tables.inc) and the glyph
map the font build reads (assets/fonts/seti_glyphs.json) from the seti-icons npm package.

Glyphs are numbered from U+E001 in alphabetical order of the icon names, around a few fixed
points; keys the package does not define borrow the icon of the nearest kind of file.
Run it by hand when the tables change: python3 scripts/gen_seti_tables.py FILE_KEYS EXT_KEYS
(each a file of keys, one a line, in table order)."""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PKG = os.path.join(ROOT, "assets/fonts/node_modules/seti-icons/lib")

PALETTE = {"blue": "#519ABA", "orange": "#E37933", "yellow": "#CBCB41", "green": "#8DC149",
           "purple": "#A074C4", "red": "#CC3E44", "pink": "#F55385", "grey-light": "#6D8086",
           "white": "#D4D7D6", "ignore": "#41535B", "grey": "#4D5A5E"}

# Code points that other programs' icon sets and our own screenshots rely on.
FIXED = {"folder": 0xE001, "audio": 0xE005, "c": 0xE00C, "clock": 0xE012, "config": 0xE019, "cpp": 0xE01A,
         "css": 0xE01D, "db": 0xE022, "default": 0xE023, "docker": 0xE025, "font": 0xE033, "git": 0xE034,
         "go": 0xE03A, "html": 0xE048, "image": 0xE04C, "info": 0xE04D, "java": 0xE050, "javascript": 0xE051,
         "json": 0xE055, "license": 0xE05A, "markdown": 0xE060, "maven": 0xE061, "npm_ignored": 0xE067,
         "pdf": 0xE06D, "python": 0xE07B, "react": 0xE07D, "rust": 0xE082, "shell": 0xE089, "svg": 0xE091,
         "todo": 0xE096, "tsconfig": 0xE097, "typescript": 0xE099, "video": 0xE09B, "word": 0xE0A3,
         "xls": 0xE0A4, "yarn": 0xE0A6, "yml": 0xE0A7, "zip": 0xE0A9}

# Rows whose icon the application fixes apart from the package's choice.
SPEC_EXTS = {"go": ("go", "blue"), "npm-debug.log": ("npm_ignored", "ignore"), "sh": ("shell", "green"),
             "spec.ts": ("typescript", "orange")}

# Keys the package leaves out, by analogy with the files they stand beside.
EXTRA_FILES = {
    "build": ("config", "green"), "build.bazel": ("config", "green"), "workspace": ("config", "green"),
    "workspace.bazel": ("config", "green"), "pom.xml": ("maven", "red"), "eslint.config.js": ("eslint", "purple"),
    "vite.config.cjs": ("config", "yellow"), "vite.config.cts": ("config", "blue"), "vite.config.js": ("config", "yellow"),
    "vite.config.mjs": ("config", "yellow"), "vite.config.mts": ("config", "blue"), "vite.config.ts": ("config", "blue"),
}
EXTRA_EXTS = {
    "apex": ("salesforce", "blue"), "avif": ("image", "purple"), "bash": ("shell", "green"),
    "bazel": ("config", "green"), "bazelignore": ("config", "green"), "bazelrc": ("config", "green"),
    "bazelversion": ("config", "green"), "bzl": ("config", "green"), "build": ("config", "green"),
    "workspace": ("config", "green"), "bicep": ("config", "blue"), "blade": ("php", "purple"),
    "cer": ("lock", "red"), "crt": ("lock", "red"), "pem": ("lock", "red"), "chatagent": ("info", "blue"),
    "instructions": ("info", "blue"), "prompt": ("info", "blue"), "skill": ("info", "blue"),
    "cjs": ("javascript", "yellow"), "mjs": ("javascript", "yellow"), "cjs.map": ("javascript", "yellow"),
    "mjs.map": ("javascript", "yellow"), "cts": ("typescript", "blue"), "mts": ("typescript", "blue"),
    "cuda-cpp": ("cpp", "green"), "cuh": ("cpp", "purple"), "django-html": ("html", "orange"),
    "dockercompose": ("docker", "pink"), "dockerfile": ("docker", "blue"), "dockerignore": ("docker", "grey"),
    "eslintrc.cjs": ("eslint", "purple"), "gd": ("config", "blue"), "godot": ("config", "blue"),
    "tres": ("config", "blue"), "tscn": ("config", "blue"), "git-commit": ("git", "red"),
    "github-issues": ("git", "orange"), "gitlab-ci.yml": ("yml", "orange"), "graphqls": ("graphql", "pink"),
    "hack": ("php", "orange"), "haxe": ("haxe", "orange"), "htm": ("html", "orange"), "hu": ("default", "white"),
    "ipynb": ("python", "orange"), "jsonc": ("json", "yellow"), "jsonl": ("json", "yellow"),
    "latex": ("tex", "blue"), "mdx": ("markdown", "blue"), "mk": ("makefile", "orange"),
    "nim": ("default", "yellow"), "nims": ("default", "yellow"), "ocaml": ("ocaml", "orange"),
    "otf": ("font", "red"), "pipeline": ("config", "orange"), "pm": ("perl", "blue"),
    "postcss": ("css", "red"), "prisma": ("db", "blue"), "purs": ("default", "white"),
    "pyi": ("python", "blue"), "pyw": ("python", "blue"), "razor": ("html", "blue"),
    "res": ("reasonml", "red"), "resi": ("reasonml", "red"), "search-result": ("code-search", "purple"),
    "soql": ("db", "blue"), "spec.cjs": ("javascript", "orange"), "spec.mjs": ("javascript", "orange"),
    "test.cjs": ("javascript", "orange"), "test.mjs": ("javascript", "orange"), "stylus": ("stylus", "green"),
    "svelte": ("html", "red"), "tfvars.json": ("terraform", "purple"), "tiff": ("image", "purple"),
    "todo": ("todo", None), "tpl": ("smarty", "yellow"), "webp": ("image", "purple"),
    "wsdl": ("xml", "orange"), "xhtml": ("html", "orange"), "xsd": ("xml", "orange"), "xsl": ("xml", "orange"),
    "zig": ("default", "orange"),
}


def borrowed_file(key, files):
    """A name the package lacks takes the icon of its sibling (readme.txt -> readme.md, webpack.dev.ts ->
    webpack.config.js)."""
    stem = key.rsplit(".", 1)[0] if "." in key else key
    for candidate in (stem, stem + ".md", stem + ".js", key.split(".")[0]):
        if candidate in files:
            return files[candidate]
    if key.startswith("webpack."):
        return files["webpack.config.js"]
    return None


def main():
    file_keys = open(sys.argv[1]).read().split()
    ext_keys = open(sys.argv[2]).read().split()
    defs = json.load(open(os.path.join(PKG, "definitions.json")))
    files = {k.lower(): v for k, v in defs["files"].items()}
    for name, value in defs["partials"]:
        files.setdefault(name.lower(), value)
    exts = {k.lower().lstrip("."): v for k, v in defs["extensions"].items()}
    files["todo"] = ["todo", None]  # drawn in the neutral text colour

    rows = {"file": [], "ext": []}
    for key in file_keys:
        value = files.get(key) or EXTRA_FILES.get(key) or borrowed_file(key, files)
        if key in ("todo.md", "todo.txt"):
            value = ["todo", None]
        rows["file"].append((key, value[0], value[1]))
    for key in ext_keys:
        value = SPEC_EXTS.get(key) or exts.get(key) or EXTRA_EXTS[key]
        rows["ext"].append((key, value[0], value[1]))

    # Number the glyphs: alphabetical, around the fixed points.
    icons = json.load(open(os.path.join(PKG, "icons.json")))
    names = sorted(set(icons) | {"folder"} | {r[1] for t in rows.values() for r in t}, key=str.lower)
    points, used = dict(FIXED), set(FIXED.values())
    cursor = 0xE002
    for name in names:
        if name in points:
            cursor = max(cursor, points[name] + 1)
            continue
        while cursor in used:
            cursor += 1
        points[name] = cursor
        used.add(cursor)
        cursor += 1
    assert max(points.values()) <= 0xE0FF, "glyphs overflow the block"

    out = ["// Generated by scripts/gen_seti_tables.py from the seti-icons package: do not edit.",
           "// { key, code point, colour (0 for none) }, in table order."]
    for table, label in (("file", "kSetiFileNames"), ("ext", "kSetiExtensions")):
        out.append(f"static const SetiRow {label}[] = {{")
        for key, icon, colour in rows[table]:
            rgb = "0x" + PALETTE[colour][1:] if colour else "0"
            out.append(f'    {{"{key}", 0x{points[icon]:04X}, {rgb}}},')
        out.append("};")
    open(os.path.join(ROOT, "src/services/coding_workspace/seti_icon_tables.inc"), "w").write("\n".join(out) + "\n")
    glyphs = {name: f"{points[name]:04X}" for name in sorted(points) if name in icons or name == "folder"}
    json.dump(glyphs, open(os.path.join(ROOT, "assets/fonts/seti_glyphs.json"), "w"), indent=2)
    print(len(rows["file"]), len(rows["ext"]), len({r[1] for t in rows.values() for r in t}), "glyphs in use",
          "max", hex(max(points.values())))


if __name__ == "__main__":
    main()
