#!/usr/bin/python3
"""Golden candidate orders for the visual update's ordering tests.

Written apart from the C++ code: a plain MT19937 (standard initialisation,
32-bit outputs) and the draw, shuffle and filter-points-first steps with
float32 weight sums. Prints the expected orders pasted into
visual_update_test.cpp. Run: /usr/bin/python3 candidate_order_golden.py
"""
import numpy as np


class MT19937:
    def __init__(self, seed):
        self.mt = [0] * 624
        self.mt[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            prev = self.mt[i - 1]
            self.mt[i] = (1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF
        self.index = 624
        self.calls = 0

    def _twist(self):
        for i in range(624):
            y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
            self.mt[i] = self.mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        self.index = 0

    def __call__(self):
        if self.index >= 624:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        self.calls += 1
        return y & 0xFFFFFFFF


def weighted_draw(candidates, weights, rng):
    c = list(candidates)
    w = [np.float32(x) for x in weights]
    total = np.float32(0)
    for x in w:
        total = np.float32(total + x)
    drawn = []
    for i in range(len(c) - 1, -1, -1):
        idx = 0
        if total > 0:
            r1 = rng()
            r2 = rng()
            u = (float(r1) + float(r2) * 4294967296.0) / 18446744073709551616.0
            target = np.float32(u * float(total))
            running = np.float32(0)
            for j in range(i + 1):
                running = np.float32(running + w[j])
                if running > target:
                    idx = j
                    break
        drawn.append(c[idx])
        taken = w[idx]
        c[idx], c[i] = c[i], c[idx]
        w[idx], w[i] = w[i], w[idx]
        total = np.float32(total - taken)
    return drawn


def shuffle(candidates, rng):
    c = list(candidates)
    for i in range(len(c) - 1, 0, -1):
        j = rng() % (i + 1)
        c[i], c[j] = c[j], c[i]
    return c


def filter_points_first(candidates, is_point):
    c = list(candidates)
    write = 0
    for read in range(len(c)):
        if is_point(c[read]):
            c[read], c[write] = c[write], c[read]
            write += 1
    return c


def main():
    check = MT19937(5489)
    for _ in range(9999):
        check()
    assert check() == 4123659995, "MT19937 self-check"

    rng = MT19937(0)
    print("first outputs, seed 0:", [rng() for _ in range(3)])

    rng = MT19937(0)
    weights = [0.5, 2.0, 0.0, 1.0, 3.25, 0.125, 0.0, 1.0]
    print("draw:", weighted_draw(range(8), weights, rng), "outputs used:", rng.calls, "next:", rng())

    rng = MT19937(0)
    print("shuffle:", shuffle(range(10), rng), "next:", rng())

    rng = MT19937(0)
    print("zero weights:", weighted_draw(range(6), [0.0] * 6, rng), "outputs used:", rng.calls)

    # Flag weights: stereo tracks 1, mono tracks 0.05; filter points first.
    mono = {2, 5, 9}
    points = {3, 7, 10}
    rng = MT19937(0)
    weights = [np.float32(0.05) if k in mono else np.float32(1.0) for k in range(12)]
    order = weighted_draw(range(12), weights, rng)
    print("flag weights:", order)
    print("filter points first:", filter_points_first(order, lambda k: k in points))


if __name__ == "__main__":
    main()
