#!/usr/bin/python3
# A uTP-only libtorrent peer seeding a small random file on 127.0.0.1. Prints one JSON line with its
# port and the info hash, then obeys stdin: "connect PORT" makes it connect to 127.0.0.1:PORT; end of
# input ends it.
import json
import os
import sys
import tempfile
import time

import libtorrent as lt

work = tempfile.mkdtemp(prefix="velmora-utp-")
path = os.path.join(work, "f.bin")
with open(path, "wb") as f:
    f.write(os.urandom(1024 * 1024))
fs = lt.file_storage()
lt.add_files(fs, path)
# v1 only: a hybrid torrent makes libtorrent greet with its truncated v2 hash.
ct = lt.create_torrent(fs, 0, lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, work)
ti = lt.torrent_info(ct.generate())

ses = lt.session({
    "listen_interfaces": "127.0.0.1:0",
    "enable_outgoing_tcp": False,
    "enable_incoming_tcp": False,
    "enable_outgoing_utp": True,
    "enable_incoming_utp": True,
    "enable_dht": False,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "allow_multiple_connections_per_ip": True,
    # Plain handshakes: the encrypted handshake belongs to the peer code, not the transport.
    "out_enc_policy": 2,
    "in_enc_policy": 2,
})
h = ses.add_torrent({"ti": ti, "save_path": work})
deadline = time.time() + 30
while not h.status().is_seeding and time.time() < deadline:
    time.sleep(0.05)
print(json.dumps({"port": ses.listen_port(), "info_hash": str(ti.info_hash())}), flush=True)
for line in sys.stdin:
    parts = line.split()
    if len(parts) == 2 and parts[0] == "connect":
        h.connect_peer(("127.0.0.1", int(parts[1])))
