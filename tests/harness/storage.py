#!/usr/bin/python3
"""A stand-in for the bucket that serves the client binaries, for tests.

The launcher reaches it the way it reaches the real bucket: the tests point
https_proxy at this server and SSL_CERT_FILE at a throwaway CA. The server is
an HTTP proxy that accepts CONNECT to any host and port, answers 200, and then
speaks TLS itself inside the tunnel with a certificate for the production host
names, so the client sees an ordinary HTTPS exchange with the real address.
Absolute-form requests ("GET http://host/path") are served the same way
without TLS.

Usage: storage.py --state DIR --certs DIR [--host NAME]...

  --state DIR   control.json is read from here on every request;
                requests.log (one line per request: method, path, host, the
                name of the file holding a POST body or nothing, the
                User-Agent and the Proxy-Authorization the request came with,
                on the tunnel's CONNECT for https, the number of the
                client connection it came on, and its Range and If-Range
                headers, separated by tabs) is appended to here before the
                request is answered; sent.log gets the number of body bytes
                written for each answer once it is done.
  --certs DIR   ca.pem, server.pem and server.key; made with the openssl
                command when ca.pem is missing. The server certificate names
                every --host, localhost and 127.0.0.1.

Once listening it writes "PORT <n>" and a line end to standard output. It
ends when its standard input ends, so it never outlives the test that
started it.

control.json:

  {"routes": {"/raw/request/path": {"HEAD": REPLY-OR-LIST,
                                     "GET": REPLY-OR-LIST,
                                     "POST": REPLY-OR-LIST}}}

A list holds one reply per attempt: the n-th request for that method and path
gets the n-th element, the last one repeats. Requests without a route get 404.
A REPLY is an object; every member is optional:

  status              status number (200)
  headers             [[name, value], ...], sent in this order, repeats kept
  bodyFile / body     the body, from a file or as text ("")
  contentLength       the declared length instead of the body's; when larger
                      than the body the connection is closed after the body.
                      A HEAD reply without a body or contentLength declares
                      no length at all.
  undeclared          send no Content-Length: the body ends when the
                      connection is closed
  stallBeforeHeaders  seconds to wait before sending anything
  stallAfterBytes     send this many body bytes, then wait stallSeconds
  stallSeconds
  trickleBytes        with trickleSeconds: the body in pieces of this many
  trickleSeconds      bytes, one every trickleSeconds
  drop                close the connection without answering
  cutAfterBytes       send this many body bytes of the answer, then close the
                      connection (the declared length stays the full one)
  ranges              honour a single-range request ("Range: bytes=N-" or
                      "bytes=N-M") with 206, the part of the body and its
                      Content-Range, unless an If-Range comes with it that is
                      not this reply's ETag (or Last-Modified) header value:
                      then the whole body with 200, as servers do. A range
                      that starts at or past the end gets 416.
  rangeShift          with ranges: answer from N+rangeShift instead of N (a
                      server that sends another range than asked for)
  rangeTotalDelta     with ranges: announce a total this much off the body's
  ignoreIfRange       with ranges: answer the range whatever If-Range says
  stallUntilFile      with stallAfterBytes: wait (at most a minute) until this
                      file exists instead of stallSeconds
"""

import argparse
import http.server
import json
import os
import re
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def make_certs(folder, hosts):
    """Creates a CA and a server certificate signed by it, once per folder."""
    if os.path.exists(os.path.join(folder, "ca.pem")):
        return
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(dir=folder)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "7",
            "-subj", "/CN=Kivo storage test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=storage")
    names = ["DNS:" + h for h in dict.fromkeys(list(hosts) + ["localhost"])] + ["IP:127.0.0.1"]
    with open(os.path.join(work, "ext.cnf"), "w") as f:
        f.write("subjectAltName=" + ",".join(names) + "\n")
        f.write("basicConstraints=CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature\n")
        f.write("extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "7", "-extfile", "ext.cnf")
    # ca.pem last: its presence says the set is complete.
    for name in ("server.key", "server.pem", "ca.pem"):
        os.replace(os.path.join(work, name), os.path.join(folder, name))
    subprocess.run(["rm", "-rf", work], check=False)


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.attempts = {}
        self.posts = 0
        self.connections = 0

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def reply_for(self, method, path):
        """Picks the reply for this request and records the request."""
        try:
            with open(os.path.join(self.folder, "control.json")) as f:
                control = json.load(f)
        except FileNotFoundError:
            control = {}
        route = control.get("routes", {}).get(path, {})
        replies = route.get(method)
        with self.lock:
            n = self.attempts.get((method, path), 0)
            self.attempts[(method, path)] = n + 1
        if replies is None:
            return {"status": 404}
        if isinstance(replies, list):
            if not replies:
                return {"status": 404}
            return replies[min(n, len(replies) - 1)]
        return replies

    def sent(self, count):
        with self.lock:
            with open(os.path.join(self.folder, "sent.log"), "a") as f:
                f.write("%d\n" % count)

    def log(self, method, path, host, body, agent, proxy_auth, connection, ranges):
        with self.lock:
            extra = ""
            if body is not None:
                self.posts += 1
                extra = "post-%d.body" % self.posts
                with open(os.path.join(self.folder, extra), "wb") as f:
                    f.write(body)
            with open(os.path.join(self.folder, "requests.log"), "a") as f:
                f.write("\t".join([method, path, host, extra, agent, proxy_auth, str(connection)] + ranges) + "\n")
                f.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    tunnel_host = None
    tunnel_proxy_auth = ""
    # Numbers the client's TCP connections; the requests inside a tunnel
    # carry the number of the connection that opened it.
    connection_number = None

    def setup(self):
        super().setup()
        if self.connection_number is None:
            self.connection_number = self.server.state.next_connection()

    def version_string(self):
        return "KivoTestStorage"

    def log_message(self, format, *args):
        pass

    def do_CONNECT(self):
        host = self.path.rsplit(":", 1)[0]
        proxy_auth = self.headers.get("Proxy-Authorization") or ""
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            tls = self.server.tls.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError):
            return  # the client refused our certificate or went away
        try:
            TunnelHandler(tls, self.client_address, self.server, host, proxy_auth, self.connection_number)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def do_HEAD(self):
        self.serve("HEAD")

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def request_target(self):
        if self.path.startswith("http://") or self.path.startswith("https://"):
            u = urllib.parse.urlsplit(self.path)
            return u.path or "/", u.hostname or ""
        host = self.tunnel_host or (self.headers.get("Host") or "").rsplit(":", 1)[0]
        return self.path.split("?", 1)[0], host

    def serve(self, method):
        path, host = self.request_target()
        body = None
        if method == "POST":
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length)
        state = self.server.state
        reply = state.reply_for(method, path)
        agent = (self.headers.get("User-Agent") or "").replace("\t", " ")
        proxy_auth = self.tunnel_proxy_auth if self.tunnel_host else (self.headers.get("Proxy-Authorization") or "")
        ranges = [(self.headers.get(h) or "").replace("\t", " ") for h in ("Range", "If-Range")]
        state.log(method, path, host, body, agent, proxy_auth.replace("\t", " "), self.connection_number, ranges)
        self.body_sent = 0
        try:
            self.answer(method, reply)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        state.sent(self.body_sent)

    def answer(self, method, reply):
        if reply.get("stallBeforeHeaders"):
            time.sleep(float(reply["stallBeforeHeaders"]))
        if reply.get("drop"):
            self.close_connection = True
            return
        if "bodyFile" in reply:
            # Read piece by piece as it is sent: a HEAD answer, a range or a
            # cut connection never reads what it does not send.
            body = Body(path=reply["bodyFile"])
        else:
            body = Body(data=reply.get("body", "").encode())
        status = int(reply.get("status", 200))
        headers = list(reply.get("headers", []))
        if reply.get("ranges") and method == "GET" and status == 200:
            status, body, extra = self.select_range(reply, body, headers)
            headers += extra
        size = len(body)
        length = int(reply.get("contentLength", size))
        declared = not reply.get("undeclared") and not (
            method == "HEAD" and "contentLength" not in reply and "bodyFile" not in reply and not size)
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        if declared:
            self.send_header("Content-Length", str(length))
        # A HEAD answer has no body to delimit, so it never needs the
        # connection's end; it stays open for the next request.
        if method != "HEAD" and (length > size or not declared):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
            return
        if int(reply.get("cutAfterBytes", -1)) >= 0:
            self.send_body(body.part(0, int(reply["cutAfterBytes"])))
            self.wfile.flush()
            self.close_connection = True
            return
        cut = int(reply.get("stallAfterBytes", -1))
        if 0 <= cut < len(body):
            self.send_body(body.part(0, cut))
            self.wfile.flush()
            if reply.get("stallUntilFile"):
                deadline = time.monotonic() + 60
                while not os.path.exists(reply["stallUntilFile"]) and time.monotonic() < deadline:
                    time.sleep(0.02)
            else:
                time.sleep(float(reply.get("stallSeconds", 0)))
            body = body.part(cut, len(body))
        piece = int(reply.get("trickleBytes", 0))
        if piece > 0:
            for at in range(0, len(body), piece):
                self.send_body(body.part(at, at + piece))
                self.wfile.flush()
                time.sleep(float(reply.get("trickleSeconds", 1)))
            return
        self.send_body(body)
        self.wfile.flush()

    def send_body(self, body):
        for chunk in body.chunks():
            self.wfile.write(chunk)
            self.body_sent += len(chunk)

    def select_range(self, reply, body, headers):
        """The status, body and extra headers for a request with a Range."""
        asked = self.headers.get("Range") or ""
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", asked.strip())
        if not m:
            return 200, body, []
        condition = self.headers.get("If-Range")
        if condition is not None and not reply.get("ignoreIfRange"):
            validators = [v for n, v in headers if n.lower() in ("etag", "last-modified")]
            if condition not in validators:
                return 200, body, []
        size = len(body)
        start = int(m.group(1)) + int(reply.get("rangeShift", 0))
        end = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
        if start >= size or start > end:
            return 416, Body(), [("Content-Range", "bytes */%d" % size)]
        total = size + int(reply.get("rangeTotalDelta", 0))
        return 206, body.part(start, end + 1), [("Content-Range", "bytes %d-%d/%d" % (start, end, total))]


class Body:
    """Bytes start..end of a file, or of a text, sent in pieces."""

    PIECE = 1 << 20

    def __init__(self, path=None, data=b"", start=0, end=None):
        self.path = path
        self.data = data
        self.start = start
        self.end = end if end is not None else (os.path.getsize(path) if path else len(data))

    def __len__(self):
        return max(0, self.end - self.start)

    def part(self, start, end):
        """Bytes start..end of this body (clipped to it)."""
        begin = self.start + min(max(start, 0), len(self))
        return Body(self.path, self.data, begin, max(begin, self.start + min(end, len(self))))

    def chunks(self):
        if self.path is None:
            if len(self):
                yield self.data[self.start:self.end]
            return
        with open(self.path, "rb") as f:
            f.seek(self.start)
            left = len(self)
            while left > 0:
                chunk = f.read(min(self.PIECE, left))
                if not chunk:
                    return
                left -= len(chunk)
                yield chunk


class TunnelHandler(Handler):
    def __init__(self, request, client_address, server, host, proxy_auth, connection_number):
        self.tunnel_host = host
        self.tunnel_proxy_auth = proxy_auth
        self.connection_number = connection_number
        super().__init__(request, client_address, server)

    def do_CONNECT(self):
        self.send_error(405)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hung up mid-answer is normal in these tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--host", action="append", default=[])
    args = parser.parse_args()

    make_certs(args.certs, args.host)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(args.certs, "server.pem"), os.path.join(args.certs, "server.key"))

    server = Server(("127.0.0.1", 0), Handler)
    server.tls = tls
    server.state = State(args.state)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()

    # Ends with the test that started it: its end closes our standard input.
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
