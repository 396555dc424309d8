#!/usr/bin/python3
"""Drives the built RYX like a browser extension would (see scripts/demo)."""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import urllib.parse

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cache_value(name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise SystemExit("no " + name + " in the build's cache")


def allowed_extension(env_name):
    # The environment table is the one place the allowed IDs are written.
    src = open(os.path.join(repo, "client/env/env.cc")).read()
    m = re.search(r'"' + re.escape(env_name) + r'",\s*\{?\s*"[^"]+",\s*"([a-p]{32}|_)"', src)
    if not m:
        raise SystemExit("cannot find the allowed extension of " + env_name)
    return m.group(1)


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def unframe(data):
    out = []
    while len(data) >= 4:
        (n,) = struct.unpack("<I", data[:4])
        if len(data) < 4 + n:
            break
        out.append(data[4:4 + n])
        data = data[4 + n:]
    return out


env_name = cache_value("envString")
origin = cache_value("storageOrigin")
platform = cache_value("targetPlatform") + "-amd64"
version = "2.3.1"
work = tempfile.mkdtemp(prefix="ryx-demo.")
home = os.path.join(work, "home")
os.makedirs(home)
with open(os.path.join(work, "passwd"), "w") as f:
    f.write("demo:x:%d:%d:Demo:%s:/bin/sh\n" % (os.getuid(), os.getgid(), home))
with open(os.path.join(work, "group"), "w") as f:
    f.write("demo:x:%d:\n" % os.getgid())

client = os.path.join(build, "tests/harness/sampleclient")
digest = hashlib.sha256(open(client, "rb").read()).hexdigest()
object_path = "/%s/%s/binary/%s/syncclient" % (env_name, version, platform)
state = os.path.join(work, "storage")
os.makedirs(state)
ok = {"status": 200, "headers": [["X-Goog-Meta-Hash-Sha256", digest]]}
with open(os.path.join(state, "control.json"), "w") as f:
    json.dump({"routes": {object_path: {"HEAD": ok, "GET": dict(ok, bodyFile=client)}}}, f)

storage = subprocess.Popen(
    ["/usr/bin/python3", os.path.join(repo, "tests/harness/storage.py"), "--state", state,
     "--certs", os.path.join(work, "certs"), "--host", urllib.parse.urlparse(origin).hostname],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
port = int(storage.stdout.readline().split()[1])

env = dict(os.environ)
for k in ("HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "no_proxy"):
    env.pop(k, None)
env.update({
    "LD_PRELOAD": "libnss_wrapper.so",
    "NSS_WRAPPER_PASSWD": os.path.join(work, "passwd"),
    "NSS_WRAPPER_GROUP": os.path.join(work, "group"),
    "https_proxy": "http://127.0.0.1:%d" % port,
    "SSL_CERT_FILE": os.path.join(work, "certs", "ca.pem"),
})
argv = [os.path.join(build, "RYX"), "chrome-extension://%s/" % allowed_extension(env_name)]
messages = [
    {"id": 1, "contextId": "demo", "command": "version", "expected": version},
    {"command": "argv"},
    {"id": 3, "command": "ping", "token": "ya29.a0AfH6SMBsecret"},
    {},
]


def read_frame(stream):
    head = stream.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack("<I", head)
    return stream.read(n)


def launch(title, argv=argv):
    print("\n== %s" % title)
    print("$ %s" % " ".join(argv))
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    # The sample client answers every message, the handshake included, before
    # the next one is sent; then the extension disconnects.
    for m in messages:
        print("  extension -> %s" % json.dumps(m, separators=(",", ":")))
        p.stdin.write(frame(json.dumps(m, separators=(",", ":")).encode()))
        p.stdin.flush()
        reply = read_frame(p.stdout)
        if reply is None:
            break
        print("  extension <- %s" % reply.decode(errors="replace"))
    p.stdin.close()
    rest = p.stdout.read()
    for reply in unframe(rest):
        print("  extension <- %s" % reply.decode(errors="replace"))
    err = p.stderr.read()
    print("  exit status %d" % p.wait(timeout=120))
    if err:
        print("  standard error:\n    " + err.decode(errors="replace").rstrip().replace("\n", "\n    "))


def requests():
    with open(os.path.join(state, "requests.log")) as f:
        return [line.split("\t")[:2] for line in f if line.strip()]


launch("first launch: the client is downloaded, verified and started")
print("  storage saw: %s" % requests())
launch("second launch: the cached client is reused after one HEAD")
print("  storage saw: %s" % requests())

cache = os.path.join(home, ".syncclient-oss" if env_name == "prod-oss" else ".syncclient-" + env_name)
print("\n== the cache folder %s" % cache)
for root, dirs, files in os.walk(cache):
    for name in sorted(files):
        print("  " + os.path.relpath(os.path.join(root, name), cache))
print("\n== the end of logs/bootstrap.log")
with open(os.path.join(cache, "logs", "bootstrap.log")) as f:
    for line in f.readlines()[-12:]:
        print("  " + line.rstrip())

# ---- a signed build ---------------------------------------------------------
# RYX-signed is RYX built with clientSigningKeys naming the test publisher's
# key (tests/signature): it starts only a client whose digest answer carries
# that publisher's signature for exactly this environment, version and
# platform. ryx-sign makes the header values the upload attaches.
key = os.path.join(work, "publisher.key")
with open(os.path.join(repo, "tests/signature/fixtures/publisher-1.key"), "rb") as src:
    fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, src.read())
    os.close(fd)


def sign(for_version):
    cmd = [os.path.join(build, "ryx-sign"), "sign", "--key", key, "--env", env_name, "--version", for_version,
           "--platform", platform, client]
    print("$ " + " ".join(cmd[:1] + ["sign", "--key", "publisher.key"] + cmd[4:]))
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    print("  " + out.rstrip().replace("\n", "\n  "))
    return dict(line.split(": ", 1) for line in out.splitlines() if line.startswith("X-Goog-Meta-"))


def serve(headers):
    reply = {"status": 200, "headers": [[k, v] for k, v in headers.items()]}
    with open(os.path.join(state, "control.json"), "w") as f:
        json.dump({"routes": {object_path: {"HEAD": reply, "GET": dict(reply, bodyFile=client)}}}, f)


signed_argv = [os.path.join(build, "RYX-signed")] + argv[1:]
print("\n== a signed build: the publisher signs the client for %s %s %s" % (env_name, version, platform))
serve(sign(version))
launch("a launcher that trusts the publisher's key starts the signed client", signed_argv)
print("\n== the storage now serves a signature made for another version (a replay)")
serve(sign("2.3.0"))
launch("the same launcher refuses it: nothing is started, status 9", signed_argv)

storage.stdin.close()
storage.wait()
subprocess.run(["rm", "-rf", work])
