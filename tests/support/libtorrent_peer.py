#!/usr/bin/python3
"""A scriptable libtorrent peer on loopback for the engine's interop tests.

Seeds or downloads one torrent. The first line on stdout is a JSON object with the listen port
and the info hash; after that the peer answers commands read from stdin, one JSON line each:

  peers              the torrent's peers as libtorrent sees them
  status             the torrent's state (progress, pieces, metadata)
  connect HOST PORT  dial a peer
  wait_seeding SECS  wait until the torrent is complete and its pieces are on disk (or SECS
                     pass), then its status
  resume             resume a torrent started with --paused
  upload_limit BPS   change the upload limit (bytes per second, 0 = none)
  quit               leave (so does end of input or SIGTERM)

Alerts go to stderr, so a failing test shows what libtorrent did.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time

import libtorrent as lt

ENC_POLICY = {"plain": 2, "enabled": 1, "forced": 0}  # pe_disabled, pe_enabled, pe_forced
ENC_LEVEL = {"plaintext": 1, "rc4": 2, "both": 3}


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--save-path", required=True, help="folder holding (or receiving) the data")
    p.add_argument("--torrent", help=".torrent file to seed or download")
    p.add_argument("--create", help="file or folder (inside --save-path) to make a torrent of, then seed")
    p.add_argument("--torrent-out", help="where --create writes the .torrent file")
    p.add_argument("--piece-size", type=int, default=16384)
    p.add_argument("--info-hash", help="download from only this v1 info hash (metadata from peers)")
    p.add_argument("--enc", choices=sorted(ENC_POLICY), default="enabled",
                   help="plain: refuse encryption; enabled: either; forced: encrypted only")
    p.add_argument("--enc-level", choices=sorted(ENC_LEVEL), default="both",
                   help="what an encrypted connection may carry: RC4, plain text after the key exchange, or either")
    p.add_argument("--transport", choices=["tcp", "utp", "both"], default="tcp")
    p.add_argument("--upload-limit", type=int, default=0, help="bytes per second, 0 = none")
    p.add_argument("--peer-timeout", type=int, default=0,
                   help="seconds of silence after which libtorrent drops a peer (0 = its default)")
    p.add_argument("--connect", action="append", default=[], help="HOST:PORT to dial once added")
    p.add_argument("--listen-ip", default="127.0.0.1")
    p.add_argument("--tracker", action="append", default=[], help="announce URL to add to the torrent")
    p.add_argument("--paused", action="store_true",
                   help="once checked, keep the torrent paused (it refuses peers) until the resume command")
    p.add_argument("--seed-unverified", action="store_true",
                   help="seed the data in --save-path as it is, without checking it against the torrent")
    return p.parse_args()


def make_torrent(args):
    path = os.path.join(args.save_path, args.create)
    fs = lt.file_storage()
    lt.add_files(fs, path)
    ct = lt.create_torrent(fs, args.piece_size, flags=lt.create_torrent.v1_only)
    ct.set_creator("velmora interop")
    lt.set_piece_hashes(ct, args.save_path)
    data = lt.bencode(ct.generate())
    with open(args.torrent_out, "wb") as f:
        f.write(data)
    return args.torrent_out


def session_for(args):
    tcp = args.transport in ("tcp", "both")
    utp = args.transport in ("utp", "both")
    settings = {
        "listen_interfaces": "%s:0" % args.listen_ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        "enable_incoming_tcp": tcp,
        "enable_outgoing_tcp": tcp,
        "enable_incoming_utp": utp,
        "enable_outgoing_utp": utp,
        "in_enc_policy": ENC_POLICY[args.enc],
        "out_enc_policy": ENC_POLICY[args.enc],
        "allowed_enc_level": ENC_LEVEL[args.enc_level],
        "upload_rate_limit": args.upload_limit,
        "alert_mask": lt.alert.category_t.all_categories,
        "user_agent": "velmora-interop",
    }
    if args.peer_timeout:
        settings["peer_timeout"] = args.peer_timeout
    if args.seed_unverified:
        settings["disable_hash_checks"] = True
    ses = listening_session(settings, need_utp=utp)
    if args.upload_limit:
        # libtorrent exempts local peers from rate limits; loopback peers must be limited too.
        f = lt.ip_filter()
        f.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        f.add_rule("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1 << lt.session.global_peer_class_id)
        ses.set_peer_class_filter(f)
    return ses


def listen_ports(ses, deadline):
    """The TCP and uTP ports the session listens on, from its alerts (None for one that failed)."""
    tcp = udp = None
    tcp_done = udp_done = False
    while not (tcp_done and udp_done) and time.monotonic() < deadline:
        for a in ses.pop_alerts():
            print("lt: %s: %s" % (a.what(), a.message()), file=sys.stderr, flush=True)
            if isinstance(a, (lt.listen_succeeded_alert, lt.listen_failed_alert)):
                port = a.port if isinstance(a, lt.listen_succeeded_alert) else None
                if a.socket_type == lt.socket_type_t.tcp:
                    tcp, tcp_done = port, True
                else:
                    udp, udp_done = port, True
        time.sleep(0.01)
    return tcp, udp


def listening_session(settings, need_utp):
    """A session whose TCP and uTP listeners share one port. Told port 0, libtorrent binds UDP to
    the port the system gave TCP, and takes another when a different program holds that one: a peer
    dialled over uTP at the announced port would then not answer, so such a session is replaced."""
    for _ in range(10):
        ses = lt.session(settings)
        tcp, udp = listen_ports(ses, time.monotonic() + 10)
        if tcp and (udp == tcp or not need_utp):
            return ses
        print("listening on TCP %s and uTP %s, trying again" % (tcp, udp), file=sys.stderr, flush=True)
        del ses
    sys.exit("found no port free for both TCP and uTP")


def add_torrent(ses, args):
    params = lt.add_torrent_params()
    params.save_path = args.save_path
    if args.info_hash:
        params.info_hashes = lt.info_hash_t(lt.sha1_hash(bytes.fromhex(args.info_hash)))
    else:
        params.ti = lt.torrent_info(args.torrent)
    params.trackers = list(args.tracker)
    if args.seed_unverified:
        # No check runs to start the torrent: it must not wait, paused, for the queue.
        params.flags |= lt.torrent_flags.seed_mode
        params.flags &= ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
    return ses.add_torrent(params)


def text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def peer_row(p):
    return {
        "ip": p.ip[0], "port": p.ip[1], "client": text(p.client), "pid": str(p.pid),
        "seed": bool(p.flags & lt.peer_info.seed),
        "interesting": bool(p.flags & lt.peer_info.interesting),
        "choked": bool(p.flags & lt.peer_info.choked),
        "remote_interested": bool(p.flags & lt.peer_info.remote_interested),
        "remote_choked": bool(p.flags & lt.peer_info.remote_choked),
        "supports_extensions": bool(p.flags & lt.peer_info.supports_extensions),
        "rc4": bool(p.flags & lt.peer_info.rc4_encrypted),
        "plaintext_encrypted": bool(p.flags & lt.peer_info.plaintext_encrypted),
        "outgoing": bool(p.flags & lt.peer_info.outgoing_connection),
        "num_pieces": p.num_pieces,
        "total_download": p.total_download, "total_upload": p.total_upload,
    }


class Disk:
    """What the alert thread saw of the disk: hash failures, and the cache flushes asked for."""

    def __init__(self):
        self.hash_failures = 0
        self.flushed = threading.Event()


DISK = Disk()


def status_row(h):
    s = h.status()
    return {
        "hash_failures": DISK.hash_failures,
        "progress": s.progress, "state": str(s.state), "has_metadata": s.has_metadata,
        "num_pieces": s.num_pieces, "num_peers": s.num_peers,
        "total_upload": s.total_upload, "total_download": s.total_download,
        "is_seeding": s.is_seeding,
    }


def log_alerts(ses, stop):
    # Polled, not wait_for_alert: the alert that call hands back points into a queue the network
    # thread may grow meanwhile, and the binding then reads freed memory.
    while True:
        stopping = stop.wait(0.02)
        for a in ses.pop_alerts():
            print("lt: %s: %s" % (a.what(), a.message()), file=sys.stderr, flush=True)
            if isinstance(a, lt.hash_failed_alert):
                DISK.hash_failures += 1
            elif isinstance(a, lt.cache_flushed_alert):
                DISK.flushed.set()
        # One more pass after the stop: the last alerts (a disconnect's reason) are often what a
        # failing test needs to see.
        if stopping:
            return


def main():
    args = parse_args()
    if args.create:
        if not args.torrent_out:
            sys.exit("--create needs --torrent-out")
        args.torrent = make_torrent(args)
    if not args.torrent and not args.info_hash:
        sys.exit("give --torrent, --create or --info-hash")

    ses = session_for(args)
    h = add_torrent(ses, args)
    # Seeds must be done checking before the test dials them, and every torrent running (an
    # auto-managed one starts paused until the queue lets it go).
    deadline = time.monotonic() + 30
    while args.torrent and (h.status().state in (lt.torrent_status.checking_files,
                                                 lt.torrent_status.checking_resume_data)
                            or h.status().flags & lt.torrent_flags.paused):
        if time.monotonic() > deadline:
            sys.exit("checking took too long")
        time.sleep(0.02)
    if args.paused:
        h.unset_flags(lt.torrent_flags.auto_managed)
        h.pause()

    stop = threading.Event()
    logger = threading.Thread(target=log_alerts, args=(ses, stop), daemon=True)
    logger.start()

    if args.info_hash:
        info_hash = args.info_hash.lower()
    else:
        info_hash = str(lt.torrent_info(args.torrent).info_hashes().v1)
    print(json.dumps({"port": ses.listen_port(), "info_hash": info_hash}), flush=True)
    for target in args.connect:
        host, port = target.rsplit(":", 1)
        h.connect_peer((host, int(port)))

    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    reader = threading.Thread(target=serve_commands, args=(ses, h, stop), daemon=True)
    reader.start()
    while not stop.is_set():
        stop.wait(0.2)
    logger.join()
    ses.pause()
    del h
    del ses


def serve_commands(ses, h, stop):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        try:
            reply = run_command(ses, h, cmd, words, line)
            if reply is None:
                break
            out = json.dumps(reply)
        except Exception as e:  # a test's mistake must not leave it waiting for a reply
            out = json.dumps({"error": repr(e)})
        print(out, flush=True)
    stop.set()


def run_command(ses, h, cmd, words, line):
    """The reply to one command; None ends the peer."""
    if cmd == "peers":
        return [peer_row(p) for p in h.get_peer_info()]
    if cmd == "status":
        return status_row(h)
    if cmd == "connect" and len(words) == 3:
        h.connect_peer((words[1], int(words[2])))
        return {"ok": True}
    if cmd == "wait_seeding" and len(words) == 2:
        deadline = time.monotonic() + float(words[1])
        while not h.status().is_seeding and time.monotonic() < deadline:
            time.sleep(0.05)
        if h.status().is_seeding:
            # A piece counts as had once its hash passed, which libtorrent checks from the blocks it
            # still holds in memory: the file's last writes may land after that. A flush waits for them.
            DISK.flushed.clear()
            h.flush_cache()
            DISK.flushed.wait(max(0.0, deadline - time.monotonic()))
        return status_row(h)
    if cmd == "resume":
        h.resume()
        return {"ok": True}
    if cmd == "upload_limit" and len(words) == 2:
        ses.apply_settings({"upload_rate_limit": int(words[1])})
        return {"ok": True}
    if cmd == "quit":
        return None
    return {"error": "unknown command %r" % line.strip()}


if __name__ == "__main__":
    main()
