#!/usr/bin/python3
"""Data and .torrent files made by python3-libtorrent and transmission-create, and libtorrent's own
verdict on which pieces of a torrent are present in a folder.

  torrents.py make OUT         writes OUT/data/... and the torrents; prints them as JSON
  torrents.py check T SAVE     prints the pieces libtorrent finds in SAVE for torrent T (JSON list)
"""
import json
import os
import random
import subprocess
import sys
import time

import libtorrent as lt


def write(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(size)))


def make(out):
    rng = random.Random(5)
    data = os.path.join(out, "data")
    # libtorrent's tree: pad files align each file to a piece, and an empty file sits in between.
    write(os.path.join(data, "lt", "ep01.mkv"), 300000, rng)
    write(os.path.join(data, "lt", "ep02.mkv"), 180000, rng)
    open(os.path.join(data, "lt", "empty.nfo"), "wb").close()
    write(os.path.join(data, "lt", "sub", "notes.txt"), 7000, rng)
    # transmission's tree: no padding, so pieces span files.
    write(os.path.join(data, "tr", "a.bin"), 50000, rng)
    write(os.path.join(data, "tr", "b.bin"), 70001, rng)
    write(os.path.join(data, "tr", "c", "d.bin"), 20000, rng)

    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(data, "lt"))
    ct = lt.create_torrent(fs, 32768)
    ct.add_tracker("udp://tracker.invalid:1337/announce")
    lt.set_piece_hashes(ct, data)
    lt_path = os.path.join(out, "lt.torrent")
    with open(lt_path, "wb") as f:
        f.write(lt.bencode(ct.generate()))

    tr_path = os.path.join(out, "tr.torrent")
    subprocess.run(["transmission-create", "-o", tr_path, "-s", "16", os.path.join(data, "tr")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = []
    for p in (lt_path, tr_path):
        ti = lt.torrent_info(p)
        result.append({"file": p, "info_hash": str(ti.info_hashes().v1), "num_pieces": ti.num_pieces(),
                       "name": ti.name()})
    print(json.dumps({"data": data, "torrents": result}))


def check(torrent, save):
    ses = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                      "enable_upnp": False, "enable_natpmp": False})
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save
    h = ses.add_torrent(params)
    deadline = time.monotonic() + 60
    while True:
        s = h.status()
        if s.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data) and s.has_metadata:
            if s.state != lt.torrent_status.checking_files:
                break
        if time.monotonic() > deadline:
            sys.exit("check took too long")
        time.sleep(0.02)
    pieces = [i for i, have in enumerate(h.status().pieces) if have]
    ses.remove_torrent(h)
    print(json.dumps(pieces))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        check(sys.argv[2], sys.argv[3])
