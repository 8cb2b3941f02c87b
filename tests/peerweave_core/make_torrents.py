"""Makes .torrent files with python3-libtorrent and transmission-create, and prints what
libtorrent's own parser reports about each of them as JSON (one object per torrent), with the
magnet links that libtorrent and transmission-show make for it."""
import json
import os
import random
import subprocess
import sys

import libtorrent as lt

out = sys.argv[1]
rng = random.Random(7)


def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(size)))


write(os.path.join(out, "content", "multi", "a.bin"), 100000)
write(os.path.join(out, "content", "multi", "sub", "b.bin"), 40000)
write(os.path.join(out, "content", "multi", "c.txt"), 5)
write(os.path.join(out, "content", "single.bin"), 70000)


def make(name, source, piece_size, flags):
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(out, "content", source))
    ct = lt.create_torrent(fs, piece_size, flags=flags)
    ct.add_tracker("udp://tracker.invalid:1337/announce")
    lt.set_piece_hashes(ct, os.path.join(out, "content"))
    path = os.path.join(out, name)
    with open(path, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return path


paths = [
    make("lt_hybrid_multi.torrent", "multi", 16384, 0),
    make("lt_v1_multi.torrent", "multi", 32768, lt.create_torrent.v1_only),
    make("lt_hybrid_single.torrent", "single.bin", 16384, 0),
]
tr = os.path.join(out, "tr_multi.torrent")
subprocess.run(["transmission-create", "-o", tr, "-s", "32", "-t", "udp://tracker.invalid:1/announce",
                os.path.join(out, "content", "multi")], check=True, stdout=subprocess.DEVNULL)
paths.append(tr)

result = []
for p in paths:
    ti = lt.torrent_info(p)
    fs = ti.files()
    files = []
    for i in range(fs.num_files()):
        files.append({"path": fs.file_path(i), "size": fs.file_size(i),
                      "pad": bool(fs.file_flags(i) & lt.file_storage.flag_pad_file)})
    magnets = [lt.make_magnet_uri(ti)]
    if "hybrid" not in p:  # transmission 3.00 does not read hybrid v1+v2 torrents
        magnets.append(subprocess.run(["transmission-show", "--magnet", p], check=True, capture_output=True,
                                      text=True).stdout.strip())
    result.append({"file": p, "info_hash": str(ti.info_hashes().v1), "num_pieces": ti.num_pieces(),
                   "magnets": magnets,
                   "piece_length": ti.piece_length(), "total_size": ti.total_size(), "name": ti.name(),
                   "files": files})
print(json.dumps(result))
