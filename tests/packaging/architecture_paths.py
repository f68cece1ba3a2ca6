#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""docs/architecture.md names the tree as it is.

Every path the page names in backticks or in a link (a text with a '/' in
it or a known file ending) must exist in the checkout: as written, from the
top; relative to the folder its table row is about (the row's first cell);
or, for a bare file name, as the name of some tracked file (a generated file
counts when its ".in" template is tracked). "a.cpp/.h" names a.cpp and a.h;
a '*' matches as in a shell. And every top-level folder and every folder
directly under core/, linux/, tools/, tests/ and bench/ must be named on the
page, itself or through a path inside it.

  architecture_paths.py [SOURCE_DIR]     (default: the checkout holding it)

Exit 77 outside a git checkout, 1 with a list of the faults.
"""

import fnmatch
import os
import re
import subprocess
import sys

# git on a checkout that may belong to another user (the suite run as
# nobody): its files are listed all the same, with no hook of its own run.
GIT = ["git", "-c", "safe.directory=*", "-c", "core.fsmonitor=false"]

PAGE = "docs/architecture.md"
ENDINGS = ("c", "cpp", "h", "hpp", "py", "pyi", "md", "cmake", "txt", "json",
           "yml", "yaml", "lua", "sh", "in", "js", "jsx", "mjs", "css",
           "html", "map", "abi", "bash", "1", "8")
FOLDERS_BELOW = ("core", "linux", "tools", "tests", "bench")

CODE = re.compile(r"`([^`]+)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")


def looks_like_path(text):
    if any(c.isspace() for c in text) or text.startswith("/") or "::" in text:
        return False
    return "/" in text or text.rsplit(".", 1)[-1] in ENDINGS and "." in text


def expand(text):
    """'a.cpp/.h' -> a.cpp, a.h; anything else as it stands."""
    m = re.fullmatch(r"(.*)\.(\w+)/\.(\w+)", text)
    if m:
        return [m.group(1) + "." + m.group(2), m.group(1) + "." + m.group(3)]
    return [text]


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    listed = subprocess.run(GIT + ["-C", top, "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0:
        print("SKIP: %s is not a git checkout, so there is no list of tracked files" % top)
        sys.exit(77)
    files = [p for p in listed.stdout.decode().split("\0") if p]
    dirs = {os.path.dirname(p) for p in files}
    for d in list(dirs):
        while d:
            dirs.add(d)
            d = os.path.dirname(d)
    names = {os.path.basename(p) for p in files}
    known = set(files) | dirs

    def matches(path):
        """The tracked paths (files or folders) a written path stands for."""
        path = path.rstrip("/")
        if any(c in path for c in "*?["):
            return [p for p in known if fnmatch.fnmatchcase(p, path)]
        return [path] if path in known or os.path.exists(os.path.join(top, path)) else []

    faults = []
    named = set()
    text = open(os.path.join(top, PAGE), encoding="utf-8").read()
    in_fence = False
    paragraph = []  # (line number, text) of the lines since the last blank one
    lines = text.split("\n") + [""]
    for number, line in enumerate(lines, 1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        if line.strip() and not line.startswith("|"):
            paragraph.append(line)
            continue
        # A paragraph's inline code may run over a line's end; a table row
        # is one line, read with the folder of its first cell.
        chunks = []
        if paragraph:
            chunks.append((" ".join(paragraph), []))
            paragraph = []
        if line.startswith("|"):
            cells = line.strip("|").split("|")
            base = [c.rstrip("/") for c in CODE.findall(cells[0]) if c.endswith("/")]
            chunks.append((line, base))
        for chunk, bases in chunks:
            written = CODE.findall(chunk) + [
                os.path.normpath(os.path.join("docs", t.split("#")[0]))
                for t in LINK.findall(chunk) if "://" not in t]
            for item in written:
                if not looks_like_path(item):
                    continue
                for path in expand(item):
                    found = []
                    for base in bases:  # the row's own folder first
                        found = found or matches(base + "/" + path)
                    found = found or matches(path)
                    if not found and "/" not in path.rstrip("/"):
                        if path in names or path + ".in" in names:
                            continue
                        found = [p for p in known if fnmatch.fnmatchcase(os.path.basename(p), path)]
                    if not found:
                        faults.append("%s:%d: `%s` is not in the checkout" % (PAGE, number, path))
                    named.update(found)

    def is_named(folder):
        return any(p == folder or p.startswith(folder + "/") for p in named)

    wanted = sorted({p.split("/")[0] for p in files if "/" in p} |
                    {"/".join(p.split("/")[:2]) for p in files
                     if p.split("/")[0] in FOLDERS_BELOW and p.count("/") >= 2})
    for folder in wanted:
        if not is_named(folder):
            faults.append("%s: the folder %s/ is not named" % (PAGE, folder))
    if faults:
        print("\n".join(faults))
        sys.exit(1)
    print("%s: %d paths named, every folder among them" % (PAGE, len(named)))


if __name__ == "__main__":
    main()
