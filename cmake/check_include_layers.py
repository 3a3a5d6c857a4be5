#!/usr/bin/python3
"""Fails when a file includes from a layer above its own.

Every target of ours owns folders: the folder of the CMakeLists.txt that makes
it and the folders of its sources. A quoted include "a/b/c.hpp" names the
folder a/b (or, when no target owns it, the nearest owned folder above). The
include is allowed when the including file's target is one of that folder's
library targets or links one of them, directly or through other libraries.

Files checked: each library's sources and every header in a library's folders
(test and benchmark programs link what they use and are not checked). A header
belongs to the library that compiles the source of the same name beside it; a
header-only one to every library of its folder, and a test-support header
(test_support, fixtures) also to the test programs of its folder.

The target list is written by CMake at configure time (lumorix_targets.txt:
name, type, folder, sources, link libraries, interface link libraries,
tab-separated; lists ';'-separated).
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+/[^"]+)"', re.M)
HEADER_EXT = (".hpp", ".h")
TEST_SUPPORT = re.compile(r"(test_support|fixtures)[^/]*\.(hpp|h)$")
SOURCE_EXT = (".cpp", ".hpp", ".h", ".cc")


def split_list(text):
    items = []
    for item in text.split(";") if text else []:
        item = item.strip()
        m = re.fullmatch(r"\$<LINK_ONLY:(.+)>", item)
        if m:
            item = m.group(1)
        if not item or item.startswith("::@") or item.startswith("$<") or item.startswith("-"):
            continue
        items.append(item)
    return items


def read_targets(path, source_dir):
    targets = {}
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            continue
        name, kind, folder, sources, links, interface_links = (line.split("\t") + [""] * 6)[:6]
        folder = os.path.realpath(folder)
        if os.path.commonpath([folder, source_dir]) != source_dir:
            continue
        files = []
        for s in split_list(sources):
            full = os.path.realpath(os.path.join(folder, s))
            if os.path.commonpath([full, source_dir]) == source_dir and os.path.isfile(full):
                files.append(full)
        targets[name] = {
            "kind": kind,
            "folder": folder,
            "sources": files,
            "links": split_list(links) + split_list(interface_links),
            "interface": split_list(interface_links),
        }
    return targets


def closure(targets, name):
    """The target and every target it links, directly or transitively."""
    seen = {name}
    pending = list(targets[name]["links"])
    while pending:
        lib = pending.pop()
        if lib in seen or lib not in targets:
            continue
        seen.add(lib)
        pending.extend(targets[lib]["interface"])
    return seen


def check(targets, source_dir):
    libraries = {n for n, t in targets.items() if t["kind"] != "EXECUTABLE"}
    folder_libs = {}
    for name in libraries:
        t = targets[name]
        for folder in {t["folder"], *(os.path.dirname(s) for s in t["sources"])}:
            folder_libs.setdefault(folder, set()).add(name)
    closures = {name: closure(targets, name) for name in targets}

    def owners_of_include(include):
        folder = os.path.join(source_dir, os.path.dirname(include))
        while os.path.commonpath([folder, source_dir]) == source_dir and folder != source_dir:
            if folder in folder_libs:
                return os.path.relpath(folder, source_dir), folder_libs[folder]
            folder = os.path.dirname(folder)
        return None, set()

    # file -> (names of the targets it belongs to, what they may include)
    files = {}
    programs_in = {}
    for name, t in targets.items():
        if name not in libraries:
            for s in t["sources"]:
                programs_in.setdefault(os.path.dirname(s), set()).add(name)
    for name in libraries:
        for s in targets[name]["sources"]:
            entry = files.setdefault(s, (set(), set()))
            entry[0].add(name)
            entry[1].update(closures[name])
    compiled_by = {}
    for name in libraries:
        for s in targets[name]["sources"]:
            compiled_by.setdefault(os.path.splitext(s)[0], set()).add(name)
    for folder, libs in folder_libs.items():
        for base in sorted(os.listdir(folder)):
            path = os.path.join(folder, base)
            if not base.endswith(HEADER_EXT) or not os.path.isfile(path) or path in files:
                continue
            owners = compiled_by.get(os.path.splitext(path)[0], set()) & libs or libs
            if TEST_SUPPORT.search(base):
                owners = owners | programs_in.get(folder, set())
            allowed = set().union(*(closures[o] for o in owners))
            files[path] = (owners, allowed)

    problems = []
    for path in sorted(files):
        owners, allowed = files[path]
        if not path.endswith(SOURCE_EXT):
            continue
        text = open(path, encoding="utf-8", errors="replace").read()
        for include in INCLUDE.findall(text):
            folder, libs = owners_of_include(include)
            if libs and not libs & allowed:
                problems.append(f"{os.path.relpath(path, source_dir)} ({', '.join(sorted(owners))}) includes "
                                f"\"{include}\" of {folder}/ ({', '.join(sorted(libs))}) without linking it")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--targets", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    source_dir = os.path.realpath(args.source_dir)
    problems = check(read_targets(args.targets, source_dir), source_dir)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) from a layer the including target does not link")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
