#!/usr/bin/python3
# libtorrent to libtorrent over uTP only on loopback: one seeder, one leecher, one file of SIZE bytes.
# Usage: lt_pair.py SIZE RCVBUF  (RCVBUF 0 keeps the kernel default). Prints the seconds the download
# took, from the leecher's connect to completion.
import atexit
import os
import shutil
import sys
import tempfile
import time

import libtorrent as lt

size, bufsize = int(sys.argv[1]), int(sys.argv[2])
work = tempfile.mkdtemp(prefix="velmora-ltbench-")
# Two copies of the payload each run: left behind, a few runs fill a tmpfs.
atexit.register(shutil.rmtree, work, ignore_errors=True)
seed_dir, leech_dir = os.path.join(work, "s"), os.path.join(work, "l")
os.makedirs(seed_dir)
os.makedirs(leech_dir)
path = os.path.join(seed_dir, "f.bin")
with open(path, "wb") as f:
    f.write(os.urandom(size))
fs = lt.file_storage()
lt.add_files(fs, path)
ct = lt.create_torrent(fs, 0, lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, seed_dir)
ti = lt.torrent_info(ct.generate())


def session():
    s = {
        "listen_interfaces": "127.0.0.1:0",
        "enable_outgoing_tcp": False, "enable_incoming_tcp": False,
        "enable_outgoing_utp": True, "enable_incoming_utp": True,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "out_enc_policy": 2, "in_enc_policy": 2,
        "allow_multiple_connections_per_ip": True,
    }
    if bufsize:
        s["recv_socket_buffer_size"] = bufsize
        s["send_socket_buffer_size"] = bufsize
    return lt.session(s)


seeder, leecher = session(), session()
hs = seeder.add_torrent({"ti": ti, "save_path": seed_dir})
while not hs.status().is_seeding:
    time.sleep(0.01)
hl = leecher.add_torrent({"ti": lt.torrent_info(ti), "save_path": leech_dir})
while hl.status().state in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data):
    time.sleep(0.01)
start = time.time()
hl.connect_peer(("127.0.0.1", seeder.listen_port()))
while not hl.status().is_seeding:
    time.sleep(0.002)
    if time.time() - start > 300:
        sys.exit(1)
print(f"{time.time() - start:.4f}")
