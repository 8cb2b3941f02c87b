"""Pictures for training and measuring the upscaling networks, made here from seeds.

Line art with flat fills and dark outlines, gradients, hatching and text, drawn with cairo, and
ffmpeg's test patterns; and the degradations the modes expect: a 2x bicubic downscale brought
back by bicubic, sometimes a mild blur, sometimes JPEG compression of the small picture.
"""
import io
import math
import random
import subprocess

import cairo
import numpy as np
from PIL import Image, ImageFilter

WORDS = ["Velmora", "episode", "NEXT TIME", "Ohayou!", "1080p", "sakura", "Chapter 12", "kawaii", "BOOM",
         "?!", "The End", "Opening", "Staff", "2:35", "Aa Bb Cc", "mirai", "Hikari", "#07", "WHAM", "..."]
PATTERNS = ["testsrc2", "smptehdbars", "rgbtestsrc", "testsrc", "pal75bars", "yuvtestsrc"]


def _colour(rng, dark=False):
    if dark:
        v = rng.uniform(0.0, 0.18)
        return (v + rng.uniform(0, 0.05), v, v + rng.uniform(0, 0.08))
    h = rng.random()
    s = rng.uniform(0.2, 0.8)
    v = rng.uniform(0.55, 1.0)
    i = int(h * 6) % 6
    f = h * 6 - int(h * 6)
    p, q, t = v * (1 - s), v * (1 - f * s), v * (1 - (1 - f) * s)
    return [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i]


def _shape_path(ctx, rng, w, h):
    kind = rng.randrange(4)
    cx, cy = rng.uniform(-0.1, 1.1) * w, rng.uniform(-0.1, 1.1) * h
    r = rng.uniform(0.05, 0.45) * min(w, h)
    if kind == 0:
        ctx.save()
        ctx.translate(cx, cy)
        ctx.rotate(rng.uniform(0, math.pi))
        ctx.scale(1.0, rng.uniform(0.3, 1.0))
        ctx.arc(0, 0, r, 0, 2 * math.pi)
        ctx.restore()
    elif kind == 1:
        n = rng.randrange(3, 8)
        a0 = rng.uniform(0, 2 * math.pi)
        for k in range(n):
            a = a0 + 2 * math.pi * k / n + rng.uniform(-0.3, 0.3)
            rr = r * rng.uniform(0.5, 1.0)
            (ctx.move_to if k == 0 else ctx.line_to)(cx + rr * math.cos(a), cy + rr * math.sin(a))
        ctx.close_path()
    elif kind == 2:
        ctx.move_to(cx, cy)
        for _ in range(rng.randrange(2, 5)):
            pts = [(cx + rng.uniform(-r, r), cy + rng.uniform(-r, r)) for _ in range(3)]
            ctx.curve_to(*pts[0], *pts[1], *pts[2])
        ctx.close_path()
    else:
        ctx.rectangle(cx - r, cy - r * 0.6, r * rng.uniform(0.6, 2.0), r * rng.uniform(0.4, 1.2))


def line_art(seed, w=256, h=256):
    """A cel-like picture: gradient sky, outlined flat shapes, some shading, hatching and text."""
    rng = random.Random(seed)
    surf = cairo.ImageSurface(cairo.FORMAT_RGB24, w, h)
    ctx = cairo.Context(surf)
    ctx.set_antialias(cairo.ANTIALIAS_GOOD)
    if rng.random() < 0.5:
        g = cairo.LinearGradient(rng.uniform(0, w), 0, rng.uniform(0, w), h)
    else:
        g = cairo.RadialGradient(rng.uniform(0, w), rng.uniform(0, h), 2, w / 2, h / 2, rng.uniform(0.5, 1.2) * w)
    g.add_color_stop_rgb(0, *_colour(rng))
    g.add_color_stop_rgb(1, *_colour(rng))
    ctx.set_source(g)
    ctx.paint()
    for _ in range(rng.randrange(4, 12)):
        _shape_path(ctx, rng, w, h)
        fill = _colour(rng)
        if rng.random() < 0.25:
            sg = cairo.LinearGradient(rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0, w), rng.uniform(0, h))
            sg.add_color_stop_rgb(0, *fill)
            sg.add_color_stop_rgb(1, *[c * 0.7 for c in fill])
            ctx.set_source(sg)
        else:
            ctx.set_source_rgb(*fill)
        ctx.fill_preserve()
        ctx.set_source_rgb(*_colour(rng, dark=True))
        ctx.set_line_width(rng.choice([0.8, 1.0, 1.5, 2.0, 2.5, 3.0, 4.0]))
        ctx.set_line_join(cairo.LINE_JOIN_ROUND)
        ctx.stroke()
    if rng.random() < 0.5:  # hatching and thin strands
        ctx.set_source_rgb(*_colour(rng, dark=True))
        ctx.set_line_width(rng.uniform(0.6, 1.5))
        x0, y0 = rng.uniform(0, w), rng.uniform(0, h)
        ang = rng.uniform(0, math.pi)
        for k in range(rng.randrange(5, 20)):
            off = k * rng.uniform(2.5, 5.0)
            ctx.move_to(x0 + off * math.sin(ang), y0 - off * math.cos(ang))
            ctx.rel_curve_to(20 * math.cos(ang), 20 * math.sin(ang), 40 * math.cos(ang) + rng.uniform(-9, 9),
                             40 * math.sin(ang) + rng.uniform(-9, 9), 60 * math.cos(ang), 60 * math.sin(ang))
        ctx.stroke()
    for _ in range(rng.randrange(0, 4)):
        ctx.select_font_face(rng.choice(["DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono"]),
                             cairo.FONT_SLANT_NORMAL, rng.choice([cairo.FONT_WEIGHT_NORMAL, cairo.FONT_WEIGHT_BOLD]))
        ctx.set_font_size(rng.uniform(9, 40))
        ctx.move_to(rng.uniform(-10, w * 0.7), rng.uniform(15, h))
        ctx.text_path(rng.choice(WORDS))
        ctx.set_source_rgb(*_colour(rng, dark=rng.random() < 0.6))
        ctx.fill_preserve()
        if rng.random() < 0.4:
            ctx.set_source_rgb(*_colour(rng, dark=True))
            ctx.set_line_width(1.0)
            ctx.stroke()
        ctx.new_path()
    surf.flush()
    a = np.ndarray((h, surf.get_stride() // 4, 4), np.uint8, surf.get_data())[:, :w, :3]
    return a[:, :, ::-1].copy()  # BGRx to RGB


def test_pattern(seed, w=256, h=256):
    rng = random.Random(seed)
    src = rng.choice(PATTERNS)
    t = rng.uniform(0, 10)
    cmd = ["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", f"{src}=size={w}x{h}:rate=25", "-ss", f"{t:.2f}",
           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    raw = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3).copy()


def picture(seed, w=256, h=256):
    """Seven in eight are line art, the rest test patterns."""
    return test_pattern(seed, w, h) if seed % 8 == 7 else line_art(seed, w, h)


def bicubic_down_up(rgb):
    """The 2x bicubic downscale (with its anti-alias widening) and the bicubic way back."""
    im = Image.fromarray(rgb)
    w, h = im.size
    small = im.resize((w // 2, h // 2), Image.BICUBIC)
    return small, np.asarray(small.resize((w, h), Image.BICUBIC))


def degrade(rgb, rng):
    """As a source the restoring modes expect: mastered at half size and brought back by bicubic,
    with a mild blur and compression now and then."""
    im = Image.fromarray(rgb)
    w, h = im.size
    if rng.random() < 0.3:
        im = im.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 0.8)))
    small = im.resize((w // 2, h // 2), Image.BICUBIC)
    if rng.random() < 0.4:
        buf = io.BytesIO()
        small.save(buf, "JPEG", quality=rng.randrange(70, 96))
        small = Image.open(io.BytesIO(buf.getvalue())).convert("RGB")
    return np.asarray(small.resize((w, h), Image.BICUBIC))
