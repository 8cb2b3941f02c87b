#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_fonts into corpus/: tiny TrueType fonts (one face, a bold italic
face, a two-face collection) with name tables in several encodings, each behind an index text.

An input is a 2-byte big-endian length, the font index text of that length, then the font bytes.
In the index text @F, @S and @T stand for the font file's path, size and time."""

import os
import struct


def table_directory(tables, base):
    """The offset table and table records for `tables` placed from `base`; returns (head, body)."""
    tags = sorted(tables)
    head = struct.pack(">IHHHH", 0x00010000, len(tags), 16, 0, 0)
    offset = base + 12 + 16 * len(tags)
    records, body = b"", b""
    for tag in tags:
        data = tables[tag]
        records += struct.pack(">4sIII", tag.encode(), 0, offset + len(body), len(data))
        body += data + b"\0" * (-len(data) % 4)
    return head + records, body


def name_table(records):
    strings, entries = b"", b""
    for platform, encoding, language, name_id, raw in records:
        entries += struct.pack(">HHHHHH", platform, encoding, language, name_id, len(raw), len(strings))
        strings += raw
    return struct.pack(">HHH", 0, len(records), 6 + 12 * len(records)) + entries + strings


def font_tables(family, weight, selection, italic_angle):
    utf16 = lambda s: s.encode("utf-16-be")
    return {
        "head": struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0, 1000, 0, 0,
                            0, 0, 500, 700, 0, 8, 2, 0, 0),
        "hhea": struct.pack(">IhhhHhhhhhh4hhH", 0x00010000, 800, -200, 0, 500, 0, 0, 500, 1, 0, 0,
                            0, 0, 0, 0, 0, 1),
        "maxp": struct.pack(">IH13H", 0x00010000, 1, *([0] * 13)),
        "hmtx": struct.pack(">Hh", 500, 0),
        "loca": struct.pack(">HH", 0, 0),
        "glyf": b"",
        "OS/2": struct.pack(">HhHHHhhhhhhhhhhh10s4I4sHHHhhhHHII2H3H", 4, 500, weight, 5, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, b"\0" * 10, 0, 0, 0, 0, b"SEED", selection, 32, 126, 800,
                            -200, 0, 800, 200, 1, 0, 500, 700, 0, 0, 1),
        "post": struct.pack(">IihhIIIII", 0x00030000, italic_angle << 16, 0, 0, 0, 0, 0, 0, 0),
        "name": name_table([
            (3, 1, 0x409, 1, utf16(family)),
            (3, 1, 0x409, 4, utf16(family + " Full")),
            (3, 1, 0x409, 16, utf16(family.split()[0])),
            (0, 3, 0, 1, utf16("  " + family + " Unicode  ")),
            (3, 10, 0x409, 4, utf16("\U0001F600 Wide")),
            (1, 0, 0, 1, b"Mac Roman Only"),
        ]),
    }


def font(family, weight=400, selection=0x40, italic_angle=0):
    head, body = table_directory(font_tables(family, weight, selection, italic_angle), 0)
    return head + body


def collection(faces):
    header = 12 + 4 * len(faces)
    out, directories = b"", []
    offset = header
    for tables in faces:
        head, body = table_directory(tables, offset)
        directories.append(offset)
        out += head + body
        offset += len(head) + len(body)
    return struct.pack(">4sHHI", b"ttcf", 1, 0, len(faces)) + struct.pack(f">{len(faces)}I", *directories) + out


def seed(name, index, data):
    text = index.encode()
    with open(os.path.join(os.path.dirname(__file__), "corpus", name), "wb") as f:
        f.write(struct.pack(">H", len(text)) + text + data)


regular = font("Seed Sans")
seed("regular", "", regular)
seed("bold_italic", "", font("Seed Sans Heavy", weight=700, selection=0x21, italic_angle=-12))
seed("collection", "", collection([font_tables("Seed Mono", 400, 0x40, 0), font_tables("Seed Mono Bold", 700, 0x20, 0)]))
# An index that already lists the file, with a face of its own, and damaged lines around it.
seed("indexed", "@F\t@S\t@T\t0\t1\t0\tlisted sans|listed\n@F\t@S\t@T\t4294967295\t0\t0\t\nbroken\tline\n"
     "/gone.ttf\t1\t2\t0\t0\t0\tgone\n", regular)
# An index whose size does not match: the file is parsed again and the index rewritten.
seed("stale_index", "@F\t1\t@T\t0\t0\t0\tstale\n", regular)
