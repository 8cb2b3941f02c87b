"""A libtorrent peer on 127.0.0.1 for encryption interop tests.

usage: lt_peer.py WORKDIR ENC_LEVEL [DIAL_PORT]
ENC_LEVEL is "rc4", "plaintext" or "both"; encryption is forced both ways. The peer seeds a small
v1 torrent and prints {"port": ..., "info_hash": ...} on one line. With DIAL_PORT it also dials
that port. It exits when WORKDIR/done appears, or after 60 s. Why libtorrent dropped a peer goes to
stderr."""
import json
import os
import sys
import time

import libtorrent as lt

work, level = sys.argv[1], sys.argv[2]
dial = int(sys.argv[3]) if len(sys.argv) > 3 else None

content = os.path.join(work, "content.bin")
with open(content, "wb") as f:
    f.write(os.urandom(100000))
fs = lt.file_storage()
lt.add_files(fs, content)
ct = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, work)
ti = lt.torrent_info(ct.generate())

levels = {"rc4": lt.enc_level.rc4, "plaintext": lt.enc_level.plaintext, "both": lt.enc_level.both}
ses = lt.session({
    "listen_interfaces": "127.0.0.1:0",
    "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
    "in_enc_policy": lt.enc_policy.forced, "out_enc_policy": lt.enc_policy.forced,
    "allowed_enc_level": levels[level], "prefer_rc4": level != "plaintext",
    "allow_multiple_connections_per_ip": True, "enable_outgoing_utp": False, "enable_incoming_utp": False,
    "alert_mask": lt.alert_category.error | lt.alert_category.peer,
})


def log_alerts():
    for a in ses.pop_alerts():
        if isinstance(a, (lt.peer_disconnected_alert, lt.peer_error_alert)):
            print(f"lt_peer: {a.message()}", file=sys.stderr, flush=True)

h = ses.add_torrent({"ti": ti, "save_path": work})
deadline = time.time() + 30
while not h.status().is_seeding and time.time() < deadline:
    time.sleep(0.05)
print(json.dumps({"port": ses.listen_port(), "info_hash": str(ti.info_hashes().v1)}), flush=True)
if dial:
    h.connect_peer(("127.0.0.1", dial))
deadline = time.time() + 60
while not os.path.exists(os.path.join(work, "done")) and time.time() < deadline:
    log_alerts()
    time.sleep(0.05)
log_alerts()
