#!/usr/bin/env python3
"""Checks that includes and library links of src/ point down the layers.

The layers are written down once, in the table under "### Layers" in the
README: each row is one layer (lowest first) with the folders below src/ that
belong to it. A folder belongs to the layer of the longest listed folder that
contains it. A file may include files of its own layer and of the layers
below; a library may link libraries of its own layer and below, and the
library graph has no cycle. Files of sim/ may include only the foundation
(the first layer): the simulated server keeps its own codec and never reads
the client's code.

Usage: check_layers.py --root DIR [--links FILE]
  --links names a file with one library a line, "name<TAB>folder<TAB>deps"
  (deps separated by ';'), as the build writes it.
Prints every violation and exits 1 if there is one.
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_ENDINGS = ('.hpp', '.cpp', '.h', '.ipp', '.inl')


def read_layers(readme):
    """Rows of the README's layer table: [(name, [folders])], lowest first."""
    layers = []
    in_section = False
    with open(readme, encoding='utf-8') as text:
        for line in text:
            if line.startswith('#'):
                in_section = line.strip() == '### Layers'
                continue
            if not in_section or not line.startswith('|'):
                continue
            cells = [cell.strip() for cell in line.strip().strip('|').split('|')]
            if len(cells) < 2 or set(cells[0]) <= set('-: '):
                continue
            folders = re.findall(r'`([^`]+)`', cells[1])
            if folders:
                layers.append((cells[0], folders))
    return layers


class Layering:
    def __init__(self, layers):
        self.names = [name for name, _ in layers]
        self.rank_of_folder = {}
        for rank, (_, folders) in enumerate(layers):
            for folder in folders:
                self.rank_of_folder[folder.strip('/')] = rank

    def rank(self, path):
        """Layer index of a path below src/, or None if no row holds it."""
        parts = path.split('/')
        for length in range(len(parts), 0, -1):
            rank = self.rank_of_folder.get('/'.join(parts[:length]))
            if rank is not None:
                return rank
        return None


def source_files(top):
    for folder, _, files in os.walk(top):
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.join(folder, name)


def resolve(src, including, target):
    """The included file as a path below src/, or None if not ours."""
    if os.path.isfile(os.path.join(src, target)):
        return os.path.normpath(target)
    relative = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if not relative.startswith('..') and os.path.isfile(os.path.join(src, relative)):
        return relative
    return None


def check_includes(root, layering, problems):
    src = os.path.join(root, 'src')
    for path in source_files(src):
        rel = os.path.relpath(path, src)
        rank = layering.rank(rel)
        if rank is None:
            problems.append(f'no layer: src/{rel} (add its folder to the README layer table)')
            continue
        with open(path, encoding='utf-8', errors='replace') as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(src, rel, match.group(1))
                if target is None:
                    continue
                target_rank = layering.rank(target)
                if target_rank is not None and target_rank > rank:
                    problems.append(
                        f'upward include: src/{rel}:{number} ({layering.names[rank]}) includes '
                        f'{target} ({layering.names[target_rank]})')


def check_simulator(root, foundation, problems):
    src = os.path.join(root, 'src')
    sim = os.path.join(root, 'sim')
    if not os.path.isdir(sim):
        return
    for path in source_files(sim):
        rel = os.path.relpath(path, root)
        with open(path, encoding='utf-8', errors='replace') as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if os.path.isfile(os.path.join(src, target)) and not target.startswith(foundation):
                    problems.append(f'simulator reads the client: {rel}:{number} includes {target}')


def check_links(links_file, layering, problems):
    folder_of = {}
    deps_of = {}
    with open(links_file, encoding='utf-8') as text:
        for line in text:
            fields = line.rstrip('\n').split('\t')
            if len(fields) != 3:
                continue
            name, folder, deps = fields
            folder_of[name] = folder
            deps_of[name] = [dep for dep in deps.split(';') if dep]
    ours = {name for name, folder in folder_of.items() if folder.startswith('src/')}
    for name in sorted(ours):
        rank = layering.rank(folder_of[name][len('src/'):])
        if rank is None:
            continue
        for dep in deps_of[name]:
            if dep not in ours:
                continue
            dep_rank = layering.rank(folder_of[dep][len('src/'):])
            if dep_rank is not None and dep_rank > rank:
                problems.append(f'upward link: {name} ({layering.names[rank]}) links {dep} '
                                f'({layering.names[dep_rank]})')
    # Depth-first search for cycles among our libraries.
    state = {}

    def visit(name, trail):
        state[name] = 'open'
        for dep in deps_of.get(name, []):
            if dep not in ours:
                continue
            if state.get(dep) == 'open':
                cycle = trail[trail.index(dep):] + [dep]
                problems.append('link cycle: ' + ' -> '.join(cycle))
            elif dep not in state:
                visit(dep, trail + [dep])
        state[name] = 'done'

    for name in sorted(ours):
        if name not in state:
            visit(name, [name])



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    parser.add_argument('--links')
    args = parser.parse_args()
    layers = read_layers(os.path.join(args.root, 'README.md'))
    if not layers:
        print('No layer table under "### Layers" in README.md')
        return 1
    foundation = tuple(folder.strip('/') + '/' for folder in layers[0][1])
    layering = Layering(layers)
    problems = []
    check_includes(args.root, layering, problems)
    check_simulator(args.root, foundation, problems)
    if args.links:
        check_links(args.links, layering, problems)
    for problem in problems:
        print(problem)
    print(f'{len(problems)} layering problem(s) in {len(layers)} layers')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
