#!/usr/bin/python3
"""Fits Mode A+A Lite's same-size pass: a 5x5 linear filter (RGB in, RGB out) added to the picture,
the least-squares best at undoing what the restoring modes expect of a source (tools/upscale_data.py),
and writes its numbers as a C++ initializer list. Seeded: the same command writes the same numbers.

    tools/fit_aa_lite.py src/vplayer/shaders/aa_lite_weights.inc
"""
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upscale_data  # noqa: E402


def taps(img):
    """(pixels, 75): the 5x5 neighbourhood of every pixel, edges clamped, tap-major then colour."""
    h, w, _ = img.shape
    p = np.pad(img, ((2, 2), (2, 2), (0, 0)), mode="edge")
    cols = [p[dy:dy + h, dx:dx + w, :] for dy in range(5) for dx in range(5)]
    return np.concatenate(cols, axis=2).reshape(h * w, 75)


def main():
    rng = random.Random(3)
    xtx = np.zeros((76, 76))
    xty = np.zeros((76, 3))
    for i in range(120):
        clean = upscale_data.picture(1000 + i).astype(np.float64) / 255
        bad = upscale_data.degrade((clean * 255).round().astype(np.uint8), rng).astype(np.float64) / 255
        x = np.concatenate([taps(bad), np.ones((bad.shape[0] * bad.shape[1], 1))], 1)
        y = (clean - bad).reshape(-1, 3)
        xtx += x.T @ x
        xty += x.T @ y
    sol = np.linalg.solve(xtx + 1e-6 * np.eye(76), xty)
    gains = []
    for seed in range(500, 516):
        clean = upscale_data.picture(seed).astype(np.float64) / 255
        bad = upscale_data.bicubic_down_up((clean * 255).round().astype(np.uint8))[1].astype(np.float64) / 255
        out = np.clip(bad + (np.concatenate([taps(bad), np.ones((bad.size // 3, 1))], 1) @ sol).reshape(bad.shape), 0, 1)
        gains.append(10 * np.log10(np.mean((bad - clean) ** 2) / np.mean((out - clean) ** 2)))
    print(f"validation gain over bicubic {np.mean(gains):+.2f} dB")
    with open(sys.argv[1], "w") as f:
        f.write("// Written by tools/fit_aa_lite.py. Per tap (dy, dx from -2, row-major) a 3x3 matrix, column\n"
                f"// = input colour; then the three biases. Validation gain over bicubic {np.mean(gains):+.2f} dB.\n")
        vals = []
        for t in range(25):
            for c_in in range(3):
                for c_out in range(3):
                    vals.append(sol[t * 3 + c_in, c_out])
        vals += list(sol[75])
        for i in range(0, len(vals), 6):
            f.write(", ".join(f"{v:.8g}f" for v in vals[i:i + 6]) + ",\n")


if __name__ == "__main__":
    main()
