#!/usr/bin/python3
"""A libtorrent leecher for the live torrent benchmark, in a process of its own so that its CPU time
is its own.

Usage: lt_leech.py TORRENT SEEDER_PORT WORKDIR [--first-mib] [--from IP]
Downloads the torrent from the seeder on 127.0.0.1 into WORKDIR (connecting from the loopback
address IP when given, else from 127.0.0.1) and prints one JSON line: seconds
from the add and from the first connection to the seeder until every piece is verified (or, with
--first-mib, until the pieces of the first MiB are, asked for with deadlines as a player would), and
the CPU seconds the process spent meanwhile. VELMORA_BENCH_LEECH_PLAIN=1: plain-text handshakes only
(else an encrypted one offering plain text and RC4 comes first).
"""

import json
import os
import sys
import time

import libtorrent as lt

torrent, port, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
first_mib = "--first-mib" in sys.argv[4:]
source = sys.argv[sys.argv.index("--from") + 1] if "--from" in sys.argv[4:] else "127.0.0.1"
ses = lt.session({
    "listen_interfaces": source + ":0",
    "outgoing_interfaces": source,
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "allow_multiple_connections_per_ip": True,
    "enable_outgoing_utp": False, "enable_incoming_utp": False,
    "in_enc_policy": 1, "out_enc_policy": 2 if os.environ.get("VELMORA_BENCH_LEECH_PLAIN") == "1" else 1,
    "alert_mask": lt.alert.category_t.connect_notification | lt.alert.category_t.status_notification,
})
ti = lt.torrent_info(torrent)
params = lt.add_torrent_params()
params.ti = ti
params.save_path = work
params.flags &= ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
cpu0 = time.process_time()
t_add = time.monotonic()
h = ses.add_torrent(params)
wanted = range(ti.num_pieces())
if first_mib:
    wanted = range(min(ti.num_pieces(), max(1, (1 << 20) // ti.piece_length())))
    for p in wanted:
        h.set_piece_deadline(p, 0)
h.connect_peer(("127.0.0.1", port))
t_connect = None


def done():
    if first_mib:
        return all(h.have_piece(p) for p in wanted)
    return h.status().is_seeding


while not done():
    time.sleep(0.002)  # wait_for_alert hands back a pointer the network thread may free
    for a in ses.pop_alerts():
        if t_connect is None and isinstance(a, lt.peer_connect_alert):
            t_connect = time.monotonic()
t_end = time.monotonic()
cpu = time.process_time() - cpu0
if t_connect is None:
    t_connect = t_add
print(json.dumps({"from_add": t_end - t_add, "from_connect": t_end - t_connect, "cpu": cpu}), flush=True)
ses.pause()
