"""Serves the files of one folder over HTTP/1.1 with byte ranges, and cuts one response short.

Usage: drop_server.py FOLDER DROP_AT MODE
  DROP_AT  file offset at which the first response that reaches it is cut (the connection closes)
  MODE     "once": everything after the cut is served normally;
           "refuse": after the cut, range requests that do not start at 0 get 404 until a request
           from the start of the file arrives (a fresh open), then everything is served;
           "stall": the response is not cut but stops there, printing "stalled", and holds the
           connection open until the client closes it; everything after is served normally;
           "refuse-hold": as "refuse", but the fresh open that ends the refusals gets no answer: it
           prints "held" and waits until the client closes; everything after is served normally;
           "refuse-swap": as "refuse", but from the fresh open that ends the refusals on, every
           request gets the file SWAP of the folder instead (the medium behind the address changed);
           it prints "swapped" first.
Prints the port, then one line per request: "<range start> <status> <user agent>".
Usage with a swap: drop_server.py FOLDER DROP_AT refuse-swap SWAP
"""
import http.server
import os
import sys
import threading

root, drop_at, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
swap = sys.argv[4] if len(sys.argv) > 4 else None
lock = threading.Lock()
state = {"cut": False, "refusing": False, "hold": False, "swapped": False}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.join(root, os.path.basename(self.path.split("?")[0]))
        start = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes="):
            start = int(rng[6:].split("-")[0] or 0)
        with lock:
            if state["refusing"] and start == 0 and mode == "refuse-swap":
                state["swapped"] = True
                print("swapped", flush=True)
            if state["swapped"]:
                path = os.path.join(root, swap)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        agent = self.headers.get("User-Agent", "")
        with lock:
            if state["refusing"] and start == 0:
                state["refusing"] = False
                state["hold"] = mode == "refuse-hold"
            hold = state["hold"]
            state["hold"] = False
            refuse = state["refusing"]
            cut = not state["cut"] and start < drop_at < size
            if cut:
                state["cut"] = True
                state["refusing"] = mode in ("refuse", "refuse-hold", "refuse-swap")
        status = 404 if refuse else (206 if rng else 200)
        print(f"{start} {status} {agent}", flush=True)
        if hold:
            print("held", flush=True)
            try:
                self.connection.recv(1)
            except OSError:
                pass
            self.close_connection = True
            return
        if refuse:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(status)
        self.send_header("Content-Type", "video/x-matroska")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(size - start))
        if rng:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            pos = start
            while pos < size:
                n = min(65536, size - pos)
                if cut and pos + n > drop_at:
                    n = drop_at - pos
                    if n > 0:
                        self.wfile.write(f.read(n))
                    self.wfile.flush()
                    if mode == "stall":
                        print("stalled", flush=True)
                        try:
                            self.connection.recv(1)
                        except OSError:
                            pass
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                try:
                    self.wfile.write(f.read(n))
                except (BrokenPipeError, ConnectionResetError):
                    return
                pos += n


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
