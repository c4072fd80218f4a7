#!/usr/bin/env python3
"""Checks that every component includes only headers it may use.

A component is a folder with a CMakeLists.txt that declares one library
(add_library) or one program (add_executable), with its files in include/
and source/ (or directly in the folder for tools). Its allowed edges come
from its own target_link_libraries call: the libraries it links directly,
and what those export through PUBLIC links, transitively.

A quoted #include fails the check when the header belongs to another
component that is not among those edges, or when it is another component's
private header (one in its source/ folder). Headers that belong to no
component (system and third-party headers, headers of tests) are ignored.

Usage: check-include-edges.py [ROOT]   (exit 0: clean; 1: bad edges listed)
"""
import os
import re
import sys

COMPONENT_ROOTS = ["platform", "baselib", "renderer", "src", "tools"]
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c")
TARGET_RE = re.compile(r"^\s*add_(library|executable)\(\s*([A-Za-z0-9_\-]+)", re.M)
LINK_RE = re.compile(r"target_link_libraries\(\s*([A-Za-z0-9_\-]+)([^)]*)\)", re.S)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


class Component:
    def __init__(self, folder, target):
        self.folder = folder
        self.target = target
        self.public_links = set()
        self.private_links = set()
        self.public_headers = set()
        self.private_headers = set()
        self.files = []


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def find_components(root):
    comps = {}
    for top in COMPONENT_ROOTS:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            if "CMakeLists.txt" not in files:
                continue
            text = strip_comments(open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8").read())
            targets = TARGET_RE.findall(text)
            if not targets:
                continue
            # The folder's first target is the component; further targets of
            # the same folder (a tool's helper library) share its files.
            comp = Component(folder, targets[0][1])
            names = {t[1] for t in targets}
            for name, body in LINK_RE.findall(text):
                if name not in names:
                    continue
                mode = "PUBLIC"
                for tok in body.split():
                    if tok in ("PUBLIC", "PRIVATE", "INTERFACE"):
                        mode = tok
                    elif mode == "PRIVATE":
                        comp.private_links.add(tok)
                    else:
                        comp.public_links.add(tok)
            comps[comp.target] = comp
    # Files: a component owns the files under its folder that no nested
    # component folder claims.
    folders = sorted((c.folder for c in comps.values()), key=len, reverse=True)
    owner_of_folder = {c.folder: c for c in comps.values()}
    for top in COMPONENT_ROOTS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            owner = next((owner_of_folder[f] for f in folders
                          if folder == f or folder.startswith(f + os.sep)), None)
            if owner is None:
                continue
            rel = os.path.relpath(folder, owner.folder)
            for name in files:
                if not name.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(folder, name)
                owner.files.append(path)
                if name.endswith((".h", ".hpp")):
                    if rel == "include" or rel.startswith("include" + os.sep):
                        owner.public_headers.add(name)
                    else:
                        owner.private_headers.add(name)
    return comps


def visible(comps, comp):
    """Components whose public headers `comp` may include."""
    seen = set()
    stack = list(comp.public_links | comp.private_links)
    while stack:
        name = stack.pop()
        if name in seen or name not in comps:
            continue
        seen.add(name)
        stack.extend(comps[name].public_links)
    return seen


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    comps = find_components(root)
    public_owner = {}
    private_owner = {}
    for c in comps.values():
        for h in c.public_headers:
            public_owner.setdefault(h, set()).add(c.target)
        for h in c.private_headers:
            private_owner.setdefault(h, set()).add(c.target)
    bad = []
    for c in sorted(comps.values(), key=lambda c: c.target):
        allowed = visible(comps, c) | {c.target}
        for path in sorted(c.files):
            text = open(path, encoding="utf-8", errors="replace").read()
            for header in INCLUDE_RE.findall(text):
                name = os.path.basename(header)
                owners = public_owner.get(name, set())
                if owners:
                    if not owners & allowed:
                        bad.append(f"{os.path.relpath(path, root)}: includes {name} of "
                                   f"{', '.join(sorted(owners))}, which {c.target} does not link")
                    continue
                hidden = private_owner.get(name, set()) - {c.target}
                if hidden and name not in c.private_headers:
                    bad.append(f"{os.path.relpath(path, root)}: includes {name}, a private header of "
                               f"{', '.join(sorted(hidden))}")
    for line in bad:
        print(line)
    print(f"include edges: {len(comps)} components, {len(bad)} bad")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
