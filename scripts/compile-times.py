#!/usr/bin/env python3
"""Sums a compile-time log (see scripts/compile-time-launcher.sh) by target.

    scripts/compile-times.py <build>/compile-times.tsv [--top N]

Prints CPU seconds per target, per kind of target (test programs, libraries,
other programs) and the heaviest objects. Each line of the log is
"<user+sys seconds>\t<object>"; an object rebuilt twice counts once (its last
compile).
"""
import argparse
import collections
import re
import sys


def target_of(obj):
    m = re.search(r'CMakeFiles/([^/]+)\.dir/', obj)
    return m.group(1) if m else '?'


def kind_of(target):
    if target.endswith('_tests'):
        return 'test programs'
    if target.startswith('lumorix_') and not target.startswith('lumorix_bench'):
        return 'libraries'
    return 'other programs (benchmarks, tools)'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('log')
    parser.add_argument('--top', type=int, default=10)
    args = parser.parse_args()
    objects = {}
    for line in open(args.log):
        seconds, _, obj = line.rstrip('\n').partition('\t')
        if obj:
            objects[obj] = float(seconds)
    by_target = collections.Counter()
    by_kind = collections.Counter()
    count = collections.Counter()
    for obj, seconds in objects.items():
        target = target_of(obj)
        by_target[target] += seconds
        by_kind[kind_of(target)] += seconds
        count[target] += 1
    total = sum(objects.values())
    print(f'{len(objects)} objects, {total:.0f} CPU-s')
    for kind, seconds in by_kind.most_common():
        print(f'  {kind:40s} {seconds:8.0f} s {100 * seconds / max(total, 1e-9):5.1f} %')
    print('by target:')
    for target, seconds in by_target.most_common():
        print(f'  {target:40s} {seconds:8.0f} s  {count[target]:3d} objects')
    print(f'heaviest {args.top} objects:')
    for obj, seconds in sorted(objects.items(), key=lambda kv: -kv[1])[:args.top]:
        print(f'  {seconds:8.1f} s  {obj}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
