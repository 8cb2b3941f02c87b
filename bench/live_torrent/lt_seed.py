#!/usr/bin/python3
"""One libtorrent seeder on loopback for the live torrent benchmark.

Usage: lt_seed.py SIZE PIECE_SIZE WORKDIR [rc4]
Writes SIZE random bytes to WORKDIR/seed/video.bin, makes a torrent of it (PIECE_SIZE bytes per
piece) at WORKDIR/video.torrent and seeds it. The first stdout line is JSON with the listen port and
the paths. Then, one command per stdin line:
  warm   read the data file once, so every round starts with it in the page cache
  cpu    print the CPU seconds this process has spent so far and its context switches
  quit   leave
With "rc4" it answers a handshake that offers plain text and RC4 with RC4, as our seeder does, so that
both seeders send a leecher the same encrypted bytes.
"""

import json
import os
import resource
import sys
import time

import libtorrent as lt

size, piece, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
answer_rc4 = len(sys.argv) > 4 and sys.argv[4] == "rc4"
seed_dir = os.path.join(work, "seed")
os.makedirs(seed_dir, exist_ok=True)
data = os.path.join(seed_dir, "video.bin")
with open(data, "wb") as f:
    left = size
    while left:
        n = min(left, 1 << 20)
        f.write(os.urandom(n))
        left -= n
fs = lt.file_storage()
lt.add_files(fs, data)
ct = lt.create_torrent(fs, piece, flags=lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, seed_dir)
torrent = os.path.join(work, "video.torrent")
with open(torrent, "wb") as f:
    f.write(lt.bencode(ct.generate()))

ses = lt.session({
    "listen_interfaces": "127.0.0.1:0",
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "allow_multiple_connections_per_ip": True,
    "enable_outgoing_utp": False, "enable_incoming_utp": False,
    "in_enc_policy": 1, "out_enc_policy": 1,
    "prefer_rc4": answer_rc4,
})
params = lt.add_torrent_params()
params.ti = lt.torrent_info(torrent)
params.save_path = seed_dir
params.flags &= ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
h = ses.add_torrent(params)
while not h.status().is_seeding:
    time.sleep(0.01)
print(json.dumps({"port": ses.listen_port(), "torrent": torrent, "data": data}), flush=True)

for line in sys.stdin:
    cmd = line.strip()
    if cmd == "warm":
        with open(data, "rb") as f:
            while f.read(1 << 22):
                pass
        print(json.dumps({"ok": True}), flush=True)
    elif cmd == "cpu":
        u = resource.getrusage(resource.RUSAGE_SELF)
        print(json.dumps({"cpu": time.process_time(), "switches": u.ru_nvcsw + u.ru_nivcsw}), flush=True)
    elif cmd == "quit":
        break
ses.pause()
