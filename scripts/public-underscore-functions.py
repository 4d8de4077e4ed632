#!/usr/bin/env python3
"""Lists the public functions of our headers whose names begin with an underscore.

A leading underscore marks a name as private in this code base, so a public one is a
mistake: a member moves into the private section and a free function into its source
file's anonymous namespace, or the name loses the underscore. Both members in a public
section and functions declared at namespace scope of a header count.

    scripts/public-underscore-functions.py [folder ...]      (default: src)

Prints "file:line Class::name" for each, then the count. Exits 1 when there are any.
"""
import pathlib
import re
import sys


def is_digit_separator(text, i):
    """Whether the quote at i separates digits (1'000) rather than opening a character (u'x')."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] == "_"):
        j -= 1
    word = text[j:i]
    return bool(word) and word not in ("u", "U", "L", "u8")


def strip(text):
    """Blanks comments, strings and preprocessor lines, keeping offsets and newlines."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i, min(j, n))
            i = j
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            blank(i + 1, j)
            i = j
        elif c in "\"'" and not (c == "'" and is_digit_separator(text, i)):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def scan(path):
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    found = []
    # stack of scopes: (kind, class name, access) where kind is "class" or "other"
    stack = []
    i, n = 0, len(text)
    statement_start = 0
    while i < n:
        c = text[i]
        if c == "{":
            head = text[statement_start:i]
            m = re.search(r"\b(class|struct|union)\s+(?:\w+\s+)*?([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^;{}]*)?$",
                          head.strip())
            if m and "(" not in head.split(m.group(1), 1)[1].split(":")[0] and not re.search(r"\benum\b", head):
                stack.append(("class", m.group(2), "private" if m.group(1) == "class" else "public"))
            elif re.search(r"\bnamespace\s+\w+(::\w+)*\s*$|\bextern\s*\"\s*\"\s*$", head):
                stack.append(("namespace", None, "public"))
            elif re.search(r"\bnamespace\s*$", head):
                stack.append(("namespace", None, "private"))  # an anonymous namespace
            else:
                stack.append(("other", None, None))
            statement_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            statement_start = i + 1
        elif c == ";":
            statement_start = i + 1
        elif not stack or stack[-1][0] in ("class", "namespace"):
            scope = stack[-1] if stack else ("namespace", None, "public")
            m = re.match(r"(public|protected|private)\s*(?:Q_SLOTS|slots)?\s*:(?!:)", text[i:])
            if m and scope[0] == "class" and text[statement_start:i].strip() == "":
                stack[-1] = ("class", scope[1], m.group(1))
                i += m.end()
                statement_start = i
                continue
            m = re.match(r"(?:signals|Q_SIGNALS)\s*:(?!:)", text[i:])
            if m and scope[0] == "class" and text[statement_start:i].strip() == "":
                stack[-1] = ("class", scope[1], "public")
                i += m.end()
                statement_start = i
                continue
            # a macro such as Q_OBJECT or Q_PROPERTY(...) ends a statement without a semicolon
            m = re.match(r"(?!Q_INVOKABLE\b)[A-Z][A-Z0-9_]+\b\s*(\((?:[^()]|\([^()]*\))*\))?", text[i:])
            if m and text[statement_start:i].strip() == "" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                i += m.end()
                statement_start = i
                continue
            m = re.match(r"(_[A-Za-z]\w*)\s*\(", text[i:])
            if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                before = text[statement_start:i].rstrip()
                # a declaration: the name follows its return type, not a member-initialiser
                # list, an assignment or a call
                if before and (before[-1].isalnum() or before[-1] in ">&*_") and not before.endswith("->") \
                        and "=" not in before and "(" not in before and "operator" not in before \
                        and scope[2] == "public" and not re.search(r"\bfriend\b", before):
                    line = text.count("\n", 0, i) + 1
                    found.append((line, scope[1], m.group(1)))
                i += m.end(1)
                continue
        i += 1
    return found


def main():
    roots = [pathlib.Path(a) for a in sys.argv[1:]] or [pathlib.Path("src")]
    total = 0
    for root in roots:
        files = [root] if root.is_file() else sorted(root.rglob("*.h"))
        for path in files:
            if "node_modules" in path.parts:
                continue
            for line, cls, name in scan(path):
                print(f"{path}:{line} {cls + '::' if cls else ''}{name}")
                total += 1
    print(f"{total} public functions whose names begin with an underscore", file=sys.stderr)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
