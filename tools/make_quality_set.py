#!/usr/bin/python3
"""Writes the upscaling benchmark's held-out pictures (seeds the training never uses) as PNG files.

    tools/make_quality_set.py bench/vplayer/quality_set
"""
import os
import sys

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upscale_data  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for seed in range(8):
    Image.fromarray(upscale_data.picture(seed)).save(os.path.join(out, f"held_out_{seed}.png"), optimize=True)
