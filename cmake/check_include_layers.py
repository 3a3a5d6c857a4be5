#!/usr/bin/python3
"""Fails when a file includes from a layer above its own, or when the
subfolders of a folder include each other in a loop.

Layers. Every target of ours owns folders: the folder of the CMakeLists.txt
that makes it and the folders of its sources. A quoted include "a/b/c.hpp"
names the folder a/b (or, when no target owns it, the nearest owned folder
above) and a file there:
- a file that a library compiles, or a header beside a source of the same name
  (c.hpp beside c.cpp), belongs to the libraries that compile that source: the
  including file's library must link one of them;
- any other header belongs to the lowest libraries of its folder (its static
  and interface libraries; object, shared and module libraries only where the
  folder has no other) that link what the header includes from its own folder:
  a header of records belongs to the folder's records library, a header that
  includes the builder's headers to the builder's library. The including
  file's library must link one of them.
So a folder that holds several libraries lends each include only the layer of
the file it names.
"Link" means directly or through the public (interface) links of the libraries
linked, and a library links itself; a library's private links lend its users
nothing.

Loops. Between the subfolders of any folder (the top folders of the tree
included) no include loop may form: when a file below subfolder A includes a
file below its sibling B, nothing below B may include, directly or through
other siblings, anything below A. Files directly in the parent folder take
no part.

Files checked: each library's sources and every header in a library's folders
(test and benchmark programs link what they use and are not checked). A header
belongs to the library that compiles the source of the same name beside it; a
header-only one to every library of its folder, and a test-support header
(test_support, fixtures) also to the test programs of its folder. Test-support
headers take no part in the loops.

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
# Libraries that make a layer. The others (object files linked into test
# programs, preloaded or Python modules) own their folder only where it has no
# layer library.
LAYER_KINDS = ("STATIC_LIBRARY", "INTERFACE_LIBRARY")


def split_list(text, link_only=True):
    """The names of a list; `link_only` false leaves out $<LINK_ONLY:...>
    entries (a static library's private links, which lend their users no
    headers)."""
    items = []
    for item in text.split(";") if text else []:
        item = item.strip()
        m = re.fullmatch(r"\$<LINK_ONLY:(.+)>", item)
        if m:
            if not link_only:
                continue
            item = m.group(1)
        if not item or item.startswith("::@") or item.startswith("$<") or item.startswith("-"):
            continue
        items.append(item)
    return items


def read_targets(path, source_dir):
    targets = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for line in lines:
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
            "interface": split_list(interface_links, link_only=False),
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


def names(libs):
    return ", ".join(sorted(libs))


class Tree:
    """The libraries, their folders and the files checked."""

    def __init__(self, targets, source_dir):
        self.targets = targets
        self.source_dir = source_dir
        self.libraries = {n for n, t in targets.items() if t["kind"] != "EXECUTABLE"}
        self.folder_libs = {}
        for name in self.libraries:
            t = targets[name]
            for folder in {t["folder"], *(os.path.dirname(s) for s in t["sources"])}:
                self.folder_libs.setdefault(folder, set()).add(name)
        self.closures = {name: closure(targets, name) for name in targets}
        self.owner_cache = {}
        self.include_cache = {}
        self.compiled_by = {}
        for name in self.libraries:
            for s in targets[name]["sources"]:
                self.compiled_by.setdefault(os.path.splitext(s)[0], set()).add(name)
        # file -> (names of the targets it belongs to, what they may include)
        self.files = {}
        programs_in = {}
        for name, t in targets.items():
            if name not in self.libraries:
                for s in t["sources"]:
                    programs_in.setdefault(os.path.dirname(s), set()).add(name)
        for name in self.libraries:
            for s in targets[name]["sources"]:
                entry = self.files.setdefault(s, (set(), set()))
                entry[0].add(name)
                entry[1].update(self.closures[name])
        for folder, libs in self.folder_libs.items():
            for base in sorted(os.listdir(folder)):
                path = os.path.join(folder, base)
                if not base.endswith(HEADER_EXT) or not os.path.isfile(path) or path in self.files:
                    continue
                owners = self.compiled_by.get(os.path.splitext(path)[0], set()) & libs or libs
                if TEST_SUPPORT.search(base):
                    owners = owners | programs_in.get(folder, set())
                allowed = set().union(*(self.closures[o] for o in owners))
                self.files[path] = (owners, allowed)

    def layer_libs(self, folder):
        libs = self.folder_libs[folder]
        return {n for n in libs if self.targets[n]["kind"] in LAYER_KINDS} or libs

    def owners_of(self, path, folder, visiting=()):
        """The libraries an included file belongs to (see the module's text)."""
        key = (path, folder)
        if key in self.owner_cache:
            return self.owner_cache[key]
        compiled = self.compiled_by.get(os.path.splitext(path)[0], set())
        if compiled:
            self.owner_cache[key] = compiled
            return compiled
        libs = self.layer_libs(folder)
        # What the header needs of its own folder's libraries.
        needs = []
        if os.path.isfile(path) and path not in visiting:
            for include in self.includes(path):
                target = os.path.join(self.source_dir, include)
                if self.owner_folder(include) == folder:
                    needs.append(self.owners_of(target, folder, visiting + (path,)))
        # The lowest libraries of the folder that provide all of it.
        fits = {n for n in libs if all(self.closures[n] & need for need in needs)} or libs
        lowest = {n for n in fits if not any(m != n and m in self.closures[n] for m in fits)}
        self.owner_cache[key] = lowest
        return lowest

    def owner_folder(self, include):
        """The nearest folder at or above the include's that a library owns."""
        folder = os.path.join(self.source_dir, os.path.dirname(include))
        while os.path.commonpath([folder, self.source_dir]) == self.source_dir and folder != self.source_dir:
            if folder in self.folder_libs:
                return folder
            folder = os.path.dirname(folder)
        return None

    def includes(self, path):
        if path not in self.include_cache:
            with open(path, encoding="utf-8", errors="replace") as f:
                self.include_cache[path] = INCLUDE.findall(f.read())
        return self.include_cache[path]


def layer_problems(tree):
    problems = []
    source_dir = tree.source_dir
    for path in sorted(tree.files):
        owners, allowed = tree.files[path]
        if not path.endswith(SOURCE_EXT):
            continue
        for include in tree.includes(path):
            folder = tree.owner_folder(include)
            if folder is None:
                continue
            shown = os.path.relpath(folder, source_dir)
            libs = tree.owners_of(os.path.join(source_dir, include), folder)
            if libs & allowed:
                continue
            why = f"without linking {names(libs)}" if len(libs) == 1 else f"without linking any of {names(libs)}"
            problems.append(f"{os.path.relpath(path, source_dir)} ({names(owners)}) includes "
                            f"\"{include}\" of {shown}/ ({names(libs)}) {why}")
    return problems


def strongly_connected(graph):
    """Tarjan's components of a graph given as {node: {successor: ...}}."""
    index, low, stack, on_stack, components = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(graph.get(node, {})):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            components.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return components


def cycle_in(graph, component):
    """One cycle through the component's first node, as a list of nodes."""
    members = set(component)
    start = component[0]
    # Breadth-first from the start back to it: a shortest loop.
    parents, seen, frontier = {}, {start}, [start]
    while frontier:
        following = []
        for node in frontier:
            for succ in sorted(graph.get(node, {})):
                if succ == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(parents[path[-1]])
                    return list(reversed(path)) + [start]
                if succ in members and succ not in seen:
                    seen.add(succ)
                    parents[succ] = node
                    following.append(succ)
        frontier = following
    return component + [start]


def loop_problems(tree):
    source_dir = tree.source_dir
    # parent folder -> {subfolder: {sibling subfolder: (file, include)}}
    graphs = {}
    for path in sorted(tree.files):
        if not path.endswith(SOURCE_EXT) or TEST_SUPPORT.search(os.path.basename(path)):
            continue
        here = os.path.relpath(os.path.dirname(path), source_dir).split(os.sep)
        if here == ["."]:
            continue
        for include in tree.includes(path):
            if not os.path.isfile(os.path.join(source_dir, include)):
                continue
            there = os.path.dirname(include).split("/")
            common = 0
            while common < min(len(here), len(there)) and here[common] == there[common]:
                common += 1
            if common == len(here) or common == len(there):
                continue  # the same folder, or one inside the other
            parent = "/".join(here[:common])
            edges = graphs.setdefault(parent, {}).setdefault(here[common], {})
            edges.setdefault(there[common], (os.path.relpath(path, source_dir), include))
    problems = []
    for parent in sorted(graphs):
        graph = graphs[parent]
        prefix = parent + "/" if parent else ""
        for component in strongly_connected(graph):
            if len(component) < 2:
                continue
            loop = cycle_in(graph, component)
            steps = " -> ".join(prefix + node + "/" for node in loop)
            examples = "; ".join(f"{graph[a][b][0]} includes \"{graph[a][b][1]}\"" for a, b in zip(loop, loop[1:]))
            where = f"{parent}/" if parent else "the top folders"
            problems.append(f"include loop between the subfolders of {where}: {steps} ({examples})")
    return problems


def check(targets, source_dir):
    tree = Tree(targets, source_dir)
    return layer_problems(tree), loop_problems(tree)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--targets", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    source_dir = os.path.realpath(args.source_dir)
    targets = read_targets(args.targets, source_dir)
    if not any(t["kind"] != "EXECUTABLE" for t in targets.values()):
        print(f"no library of {source_dir} in {args.targets}: nothing was checked")
        return 1
    layers, loops = check(targets, source_dir)
    for p in layers + loops:
        print(p)
    if layers:
        print(f"{len(layers)} include(s) from a layer the including target does not link")
    if loops:
        print(f"{len(loops)} include loop(s) between the subfolders of a folder")
    return 1 if layers or loops else 0


if __name__ == "__main__":
    sys.exit(main())
