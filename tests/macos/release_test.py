#!/usr/bin/env python3
"""The release steps of a macOS build, run here against the cross-build:

  release_test.py BUILD        (BUILD holds RYX, RYX.app and RYX.dSYM)

scripts/upload-dsym posts to a local stand-in of Bugsnag's upload endpoint,
which takes the multipart body apart; scripts/release-macos prints its
commands (--dry-run) and runs them with stand-ins of codesign, xcrun, ditto
and spctl that record how they were called. Neither may show a key, an
identity or a credential. What Apple's tools do with the bundle only a Mac
shows (README, Mac smoke test).
"""

import email.parser
import email.policy
import http.server
import io
import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UPLOAD = os.path.join(ROOT, "scripts", "upload-dsym")
RELEASE = os.path.join(ROOT, "scripts", "release-macos")
BUILD = None  # set from the command line

KEY = "c9d60ae4c7e70c4b6c4ebd3e8056d2b8"
IDENTITY = "Developer ID Application: Velmora Secret Signer (SECRETTEAM)"
PROFILE = "secret-notary-profile"
LC_UUID = 0x1B


class StandIn:
    """Bugsnag's upload endpoint on 127.0.0.1: keeps each request, answers
    with the status and text it is given."""

    def __init__(self, status=200, answer=b"OK"):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                outer.requests.append((self.command, self.path, dict(self.headers), self.rfile.read(length)))
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/dsym"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def run(args, env):
    full = {k: v for k, v in os.environ.items()
            if not k.startswith(("KIVO_BUGSNAG", "KIVO_SIGN", "KIVO_NOTARY")) and "proxy" not in k.lower()}
    full.update(env)
    return subprocess.run(args, capture_output=True, text=True, env=full, timeout=300)


def flipUuid(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        ncmds = struct.unpack_from("<I", data, 16)[0]
        at = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, at)
            if cmd == LC_UUID:
                data[at + 8] ^= 0xFF
            at += size
        f.seek(0)
        f.write(data)


def dwarfUuid():
    out = subprocess.run(["llvm-dwarfdump", "--uuid", os.path.join(BUILD, "RYX.dSYM")], capture_output=True,
                         text=True).stdout
    return re.search(r"UUID: (\S+) \(x86_64\)", out).group(1)


class UploadDsym(unittest.TestCase):
    def setUp(self):
        self.standIn = StandIn()
        self.addCleanup(self.standIn.close)

    def parts(self, request):
        method, path, headers, body = request
        self.assertEqual(method, "POST")
        self.assertEqual(path, "/dsym")
        self.assertRegex(headers["Content-Type"], r"^multipart/form-data; boundary=\S+$")
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            f"Content-Type: {headers['Content-Type']}\r\n\r\n".encode() + body)
        self.assertTrue(message.is_multipart())
        return {part.get_param("name", header="content-disposition"): part for part in message.iter_parts()}

    def test_the_dsym_goes_zipped_beside_the_key(self):
        r = run([UPLOAD, BUILD], {"KIVO_BUGSNAG_API_KEY": KEY, "KIVO_BUGSNAG_UPLOAD_URL": self.standIn.url})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.standIn.requests), 1)
        parts = self.parts(self.standIn.requests[0])
        self.assertEqual(sorted(parts), ["apiKey", "dsym"])
        self.assertEqual(parts["apiKey"].get_payload(decode=True), KEY.encode())
        dsym = parts["dsym"]
        self.assertEqual(dsym.get_filename(), "RYX.dSYM.zip")
        self.assertEqual(dsym.get_content_type(), "application/zip")
        archive = zipfile.ZipFile(io.BytesIO(dsym.get_payload(decode=True)))
        names = archive.namelist()
        onDisk = []
        for folder, _, files in os.walk(os.path.join(BUILD, "RYX.dSYM")):
            onDisk += [os.path.relpath(os.path.join(folder, f), BUILD) for f in files]
        self.assertEqual(sorted(names), sorted(onDisk))
        self.assertIn("RYX.dSYM/Contents/Resources/DWARF/RYX", names)
        for name in names:
            with open(os.path.join(BUILD, name), "rb") as f:
                self.assertEqual(archive.read(name), f.read(), name)
        self.assertIn(dwarfUuid(), r.stderr)
        self.assertNotIn(KEY, r.stdout + r.stderr)

    def test_the_endpoint_option_wins_over_the_environment(self):
        unused = StandIn()
        unused.close()
        r = run([UPLOAD, "--endpoint", self.standIn.url, os.path.join(BUILD, "RYX.dSYM")],
                {"KIVO_BUGSNAG_API_KEY": KEY, "KIVO_BUGSNAG_UPLOAD_URL": unused.url})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.standIn.requests), 1)

    def test_a_refused_upload_fails_without_showing_the_key(self):
        refusing = StandIn(400, f"bad upload for key {KEY}".encode())
        self.addCleanup(refusing.close)
        r = run([UPLOAD, BUILD], {"KIVO_BUGSNAG_API_KEY": KEY, "KIVO_BUGSNAG_UPLOAD_URL": refusing.url})
        self.assertEqual(r.returncode, 1)
        self.assertIn("HTTP 400", r.stderr)
        self.assertEqual(len(refusing.requests), 1)
        self.assertNotIn(KEY, r.stdout + r.stderr)

    def test_nothing_is_sent_when_something_is_wrong(self):
        with tempfile.TemporaryDirectory(prefix="upload-dsym.") as tmp:
            other = os.path.join(tmp, "build")
            os.mkdir(other)
            shutil.copy2(os.path.join(BUILD, "RYX"), other)
            shutil.copytree(os.path.join(BUILD, "RYX.dSYM"), os.path.join(other, "RYX.dSYM"))
            flipUuid(os.path.join(other, "RYX.dSYM", "Contents", "Resources", "DWARF", "RYX"))
            cases = [
                ("no key", [BUILD], {}, "KIVO_BUGSNAG_API_KEY is not set"),
                ("a key of another form", [BUILD], {"KIVO_BUGSNAG_API_KEY": KEY[:31] + "g"},
                 "is not 32 hexadecimal digits"),
                ("plain http to another host", ["--endpoint", "http://upload.example.test/dsym", BUILD],
                 {"KIVO_BUGSNAG_API_KEY": KEY}, "only over https"),
                ("the dSYM of another build", [other], {"KIVO_BUGSNAG_API_KEY": KEY}, "is not the dSYM of"),
                ("no dSYM", [tmp], {"KIVO_BUGSNAG_API_KEY": KEY}, "no Mach-O debug file"),
            ]
            for what, args, env, expected in cases:
                with self.subTest(what):
                    env = dict(env, KIVO_BUGSNAG_UPLOAD_URL=self.standIn.url)
                    r = run([UPLOAD] + args, env)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(expected, r.stderr)
                    self.assertNotIn(KEY[:31], r.stdout + r.stderr)
            self.assertEqual(self.standIn.requests, [])


def commandLines(output):
    return [shlex.split(line[2:]) for line in output.splitlines() if line.startswith("+ ")]


def expectedCommands(build, version, identity, notary):
    app = os.path.join(build, "RYX.app")
    out = os.path.join(build, "release")
    release = os.path.join(out, "RYX.app")
    sign = ["codesign", "--force", "--sign", identity, "--options", "runtime", "--timestamp"]
    return [
        ["rm", "-rf", out],
        ["mkdir", "-p", out],
        ["ditto", app, release],
        sign + [os.path.join(release, "Contents", "MacOS", "RYX-dist")],
        sign + [os.path.join(release, "Contents", "MacOS", "RYX")],
        sign + [release],
        ["ditto", "-c", "-k", "--keepParent", release, os.path.join(out, "RYX-notarize.zip")],
        ["xcrun", "notarytool", "submit", os.path.join(out, "RYX-notarize.zip")] + notary + ["--wait"],
        ["xcrun", "stapler", "staple", release],
        ["codesign", "--verify", "--strict", "--deep", "--verbose=2", release],
        ["spctl", "--assess", "--type", "execute", "--verbose", release],
        ["ditto", "-c", "-k", "--keepParent", release, os.path.join(out, f"RYX-{version}.zip")],
    ]


def buildVersion(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(r"^versionString:STRING=(.*)$", f.read(), re.M).group(1)


# Stand-ins of Apple's tools: each records how it was called, and says the
# identity and team it was given, as a verbose tool might.
FAKE_TOOL = r"""#!/usr/bin/env python3
import json, os, shutil, sys
name = os.path.basename(sys.argv[0])
with open(os.environ["FAKE_TOOL_LOG"], "a") as log:
    log.write(json.dumps([name] + sys.argv[1:]) + "\n")
print(name + ": called with " + " ".join(sys.argv[1:]))
if name == "ditto" and sys.argv[1] == "-c":
    open(sys.argv[-1], "wb").close()
elif name == "ditto":
    shutil.copytree(sys.argv[1], sys.argv[2])
if name + " " + sys.argv[1] == os.environ.get("FAKE_TOOL_FAILS"):
    sys.exit(1)
"""


class ReleaseMacos(unittest.TestCase):
    def test_the_dry_run_prints_the_commands_for_the_build_at_hand(self):
        build = os.path.abspath(BUILD)
        version = buildVersion(build)
        cases = [
            ("keychain profile", {"KIVO_SIGN_IDENTITY": IDENTITY, "KIVO_NOTARY_PROFILE": PROFILE},
             ["--keychain-profile", "<KIVO_NOTARY_PROFILE>"]),
            ("no credentials at hand", {}, ["--keychain-profile", "<KIVO_NOTARY_PROFILE>"]),
            ("API key", {"KIVO_SIGN_IDENTITY": IDENTITY, "KIVO_NOTARY_KEY": "/secret/AuthKey_SECRETKEY.p8",
                         "KIVO_NOTARY_KEY_ID": "SECRETKEY", "KIVO_NOTARY_ISSUER": "secret-issuer-uuid"},
             ["--key", "<KIVO_NOTARY_KEY>", "--key-id", "<KIVO_NOTARY_KEY_ID>", "--issuer", "<KIVO_NOTARY_ISSUER>"]),
        ]
        before = sorted(os.listdir(build))
        for what, env, notary in cases:
            with self.subTest(what):
                r = run([RELEASE, "--dry-run", BUILD], env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(commandLines(r.stdout),
                                 expectedCommands(build, version, "<KIVO_SIGN_IDENTITY>", notary))
                for secret in ("SECRET", "secret"):
                    self.assertNotIn(secret, r.stdout + r.stderr)
        # A dry run leaves the build as it was.
        self.assertEqual(sorted(os.listdir(build)), before)

    def releaseBuild(self, tmp):
        """A build folder holding a copy of the bundle, and stand-in tools."""
        build = os.path.join(tmp, "build")
        shutil.copytree(os.path.join(BUILD, "RYX.app"), os.path.join(build, "RYX.app"), symlinks=True)
        tools = os.path.join(tmp, "tools")
        os.mkdir(tools)
        for name in ("codesign", "xcrun", "ditto", "spctl"):
            path = os.path.join(tools, name)
            with open(path, "w") as f:
                f.write(FAKE_TOOL)
            os.chmod(path, 0o755)
        return build, tools

    def calls(self, log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(line) for line in f]

    def test_a_release_passes_the_secrets_to_the_tools_and_shows_none(self):
        with tempfile.TemporaryDirectory(prefix="release-macos.") as tmp:
            build, tools = self.releaseBuild(tmp)
            log = os.path.join(tmp, "calls.log")
            env = {"KIVO_SIGN_IDENTITY": IDENTITY, "KIVO_NOTARY_PROFILE": PROFILE, "FAKE_TOOL_LOG": log,
                   "PATH": tools + ":/usr/bin:/bin"}
            r = run([RELEASE, build], env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            version = buildVersion(BUILD)
            want = expectedCommands(build, version, IDENTITY, ["--keychain-profile", PROFILE])
            # rm and mkdir are the system's own; the rest went to the stand-ins.
            self.assertEqual(self.calls(log), want[2:])
            self.assertEqual(commandLines(r.stdout),
                             expectedCommands(build, version, "<KIVO_SIGN_IDENTITY>",
                                              ["--keychain-profile", "<KIVO_NOTARY_PROFILE>"]))
            # The tools' own output came through, the identity masked.
            self.assertIn("codesign: called with --force --sign <KIVO_SIGN_IDENTITY>", r.stdout)
            for secret in ("SECRET", "secret"):
                self.assertNotIn(secret, r.stdout + r.stderr)
            self.assertTrue(os.path.isfile(os.path.join(build, "release", f"RYX-{version}.zip")))
            # The built bundle itself stays unsigned, as the inspection wants it.
            self.assertTrue(os.path.isfile(os.path.join(build, "RYX.app", "Contents", "MacOS", "RYX")))

    def test_a_failed_step_stops_the_release(self):
        with tempfile.TemporaryDirectory(prefix="release-macos.") as tmp:
            build, tools = self.releaseBuild(tmp)
            log = os.path.join(tmp, "calls.log")
            env = {"KIVO_SIGN_IDENTITY": IDENTITY, "KIVO_NOTARY_PROFILE": PROFILE, "FAKE_TOOL_LOG": log,
                   "PATH": tools + ":/usr/bin:/bin", "FAKE_TOOL_FAILS": "xcrun stapler"}
            r = run([RELEASE, build], env)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(self.calls(log)[-1][:2], ["xcrun", "stapler"])
            self.assertNotIn(f"RYX-{buildVersion(BUILD)}.zip", " ".join(" ".join(c) for c in self.calls(log)))

    def test_without_the_tools_or_the_identity_nothing_runs(self):
        with tempfile.TemporaryDirectory(prefix="release-macos.") as tmp:
            build, tools = self.releaseBuild(tmp)
            log = os.path.join(tmp, "calls.log")
            cases = [
                ("no Apple tools", {"KIVO_SIGN_IDENTITY": IDENTITY, "KIVO_NOTARY_PROFILE": PROFILE,
                                    "PATH": "/usr/bin:/bin"}, "missing: codesign xcrun ditto spctl"),
                ("no identity", {"KIVO_NOTARY_PROFILE": PROFILE, "PATH": tools + ":/usr/bin:/bin"},
                 "KIVO_SIGN_IDENTITY is not set"),
                ("no notary credentials", {"KIVO_SIGN_IDENTITY": IDENTITY, "PATH": tools + ":/usr/bin:/bin"},
                 "KIVO_NOTARY_PROFILE is not set"),
                ("no bundle", {"KIVO_SIGN_IDENTITY": IDENTITY, "KIVO_NOTARY_PROFILE": PROFILE,
                               "PATH": tools + ":/usr/bin:/bin", "RELEASE_BUILD": tmp}, "no complete RYX.app"),
            ]
            for what, env, expected in cases:
                with self.subTest(what):
                    target = env.pop("RELEASE_BUILD", build)
                    r = run([RELEASE, target], dict(env, FAKE_TOOL_LOG=log))
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(expected, r.stderr)
                    self.assertEqual(self.calls(log), [])
                    self.assertFalse(os.path.exists(os.path.join(build, "release")))
                    for secret in ("SECRET", "secret"):
                        self.assertNotIn(secret, r.stdout + r.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BUILD = sys.argv.pop(1)
    unittest.main(verbosity=2)
