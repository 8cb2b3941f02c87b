#!/usr/bin/python3
"""A small DHT network of libtorrent sessions on loopback for the DHT interop tests.

Starts --nodes sessions, each listening on its own address (127.0.0.2, 127.0.0.3, ... by default;
--prefix puts them in a test network of the caller's making instead)
with only the DHT on, bootstrapped from each other (and from --router HOST:PORT when given). The
checks libtorrent makes against many nodes on one machine (one node per address range, dark
address ranges, rate limits per address, verified ids) are off. Optionally one of them seeds a
torrent made from --seed-file and announces it through the DHT.

The first line on stdout is a JSON object: {"nodes": [{"host", "port"}...], "info_hash": ...}.
Then commands, one per line, each answered with one JSON line:

  nodes I                 the number of nodes in session I's routing table
  add_node I HOST PORT    give session I a node to contact
  id I                    session I's node id
  get_peers I HASH SECS   session I searches HASH; the peers its search returned within SECS
  quit                    leave (so does end of input)

Alerts go to stderr.
"""

import argparse
import json
import os
import sys
import threading
import time
import warnings

import libtorrent as lt


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=6)
    p.add_argument("--prefix", default="127.0.0.", help="the first three bytes of every session's address")
    p.add_argument("--first-host", type=int, default=2, help="last byte of the first session's address")
    p.add_argument("--router", action="append", default=[], help="HOST:PORT every session bootstraps from too")
    p.add_argument("--seed-file", help="a file to make a torrent of and seed from the last session")
    p.add_argument("--torrent-out", help="where the seed's .torrent is written")
    return p.parse_args()


def settings_for(host, routers):
    return {
        "listen_interfaces": "%s:0" % host,
        "enable_dht": True,
        "dht_bootstrap_nodes": ",".join(routers),
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_ignore_dark_internet": False,
        "dht_prefer_verified_node_ids": False,
        "dht_block_ratelimit": 1000000,
        "dht_upload_rate_limit": 1000000,
        "dht_announce_interval": 5,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.dht_notification | lt.alert.category_t.dht_operation_notification
        | lt.alert.category_t.error_notification
        | lt.alert.category_t.status_notification,
        "user_agent": "velmora-interop",
    }


class Node:
    def __init__(self, host, routers):
        self.host = host
        self.ses = lt.session(settings_for(host, routers))
        self.lock = threading.Lock()
        self.peers = {}  # info hash hex -> set of "host:port"
        self.table = 0

    def port(self):
        return self.ses.listen_port()

    def poll(self):
        self.ses.post_dht_stats()
        for a in self.ses.pop_alerts():
            if isinstance(a, lt.dht_get_peers_reply_alert):
                with self.lock:
                    got = self.peers.setdefault(str(a.info_hash), set())
                    for ep in a.peers():
                        got.add("%s:%d" % (ep[0], ep[1]))
            elif isinstance(a, lt.dht_stats_alert):
                with self.lock:
                    self.table = sum(b["num_nodes"] for b in a.routing_table)
            else:
                print("lt[%s]: %s: %s" % (self.host, a.what(), a.message()), file=sys.stderr, flush=True)


def make_torrent(path, out):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    ct = lt.create_torrent(fs, 16384, flags=lt.create_torrent.v1_only)
    ct.set_creator("velmora interop")
    lt.set_piece_hashes(ct, os.path.dirname(path))
    with open(out, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return lt.torrent_info(out)


def main():
    warnings.simplefilter("ignore", DeprecationWarning)
    args = parse_args()
    nodes = []
    for i in range(args.nodes):
        host = "%s%d" % (args.prefix, args.first_host + i)
        routers = list(args.router) + ["%s:%d" % (n.host, n.port()) for n in nodes[-3:]]
        nodes.append(Node(host, routers))
    # The first sessions learn of the later ones too.
    for n in nodes:
        for m in nodes:
            if m is not n:
                n.ses.add_dht_node((m.host, m.port()))

    info_hash = None
    if args.seed_file:
        ti = make_torrent(args.seed_file, args.torrent_out)
        params = lt.add_torrent_params()
        params.ti = ti
        params.save_path = os.path.dirname(args.seed_file)
        h = nodes[-1].ses.add_torrent(params)
        deadline = time.monotonic() + 30
        while h.status().state in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data):
            if time.monotonic() > deadline:
                sys.exit("checking took too long")
            time.sleep(0.02)
        info_hash = str(ti.info_hashes().v1)

    stop = threading.Event()

    def poller():
        while not stop.wait(0.1):
            for n in nodes:
                n.poll()

    threading.Thread(target=poller, daemon=True).start()
    print(json.dumps({"nodes": [{"host": n.host, "port": n.port()} for n in nodes], "info_hash": info_hash}),
          flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            reply = run_command(nodes, words)
            if reply is None:
                break
        except Exception as e:  # a test's mistake must not leave it waiting for a reply
            reply = {"error": repr(e)}
        print(json.dumps(reply), flush=True)
    stop.set()


def run_command(nodes, words):
    cmd = words[0]
    if cmd == "nodes":
        n = nodes[int(words[1])]
        with n.lock:
            return {"nodes": n.table}
    if cmd == "add_node":
        nodes[int(words[1])].ses.add_dht_node((words[2], int(words[3])))
        return {"ok": True}
    if cmd == "id":
        ids = nodes[int(words[1])].ses.dht_state().get(b"node-id")
        # Entries of the node id followed by the address it belongs to.
        first = ids if isinstance(ids, bytes) else bytes(ids[0])
        return {"id": first[:20].hex()}
    if cmd == "get_peers":
        n = nodes[int(words[1])]
        key = words[2].lower()
        with n.lock:
            n.peers.pop(key, None)
        n.ses.dht_get_peers(lt.sha1_hash(bytes.fromhex(key)))
        deadline = time.monotonic() + float(words[3])
        while time.monotonic() < deadline:
            time.sleep(0.1)
            with n.lock:
                if n.peers.get(key):
                    break
        with n.lock:
            return {"peers": sorted(n.peers.get(key, set()))}
    if cmd == "quit":
        return None
    return {"error": "unknown command %r" % " ".join(words)}


if __name__ == "__main__":
    main()
