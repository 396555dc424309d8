#!/usr/bin/env python3
"""Inspects the macOS cross-build, which cannot run here, with LLVM's tools.

check_macos.py BUILD LIBSYSTEM_TBD LIBSODIUM_A --minimum VERSION [--self-test]

BUILD holds RYX, RYX.app and RYX.dSYM (scripts/build-macos makes them);
LIBSYSTEM_TBD is the toolchain's stub of the oldest macOS's libSystem;
LIBSODIUM_A is the libsodium archive RYX was linked with; VERSION is that
oldest macOS (scripts/macos-env's macos_minimum). Every problem found is
printed and the exit status is 1; a build that passes gets a short report of
where its AVX instructions lie. With --self-test, broken copies of the build (a
Linux ELF, a newer minimum OS, a foreign dylib, a symbol no library exports,
another property list, an incomplete bundle, a bundle property list without a
key or with another version, no room for a signature, a dSYM of another
build, code without frame pointers, AVX in our own code, no libsodium, an
archive without libsodium's per-CPU members) must each be refused for the
reason expected, before the real build is checked.
"""

import bisect
import functools
import os
import plistlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLIST = os.path.join(ROOT, "client", "bootstrap", "Info.plist")
CURL_TBD = os.path.join(ROOT, "cmake", "macos", "libcurl.tbd")
TARGET = "x86_64-macos"
# The dylibs RYX may load, by the short name llvm-nm gives their symbols.
DYLIBS = {
    "/usr/lib/libSystem.B.dylib": "libSystem",
    "/usr/lib/libcurl.4.dylib": "libcurl",
    "/usr/lib/libc++.1.dylib": "libc++",
}
REQUIRED_DYLIBS = ("/usr/lib/libSystem.B.dylib", "/usr/lib/libcurl.4.dylib")
# libc++ is linked statically (zig builds it), so it has no stub to check
# against; its symbols would have to be listed if that ever changed.

# What shows that libsodium is linked in, not loaded: sodium_init, which picks
# the implementations for the CPU, and the Ed25519 check itself.
SODIUM_SYMBOLS = ("_sodium_init", "_crypto_sign_ed25519_verify_detached")
# The members of libsodium.a whose code uses AVX, AVX2 or AVX-512, which the
# oldest Macs of macOS 11 lack. automake names the objects of a convenience
# library after it: libavx2.la and libavx512f.la are those Makefile.am builds
# with -mavx2 and -mavx512f; sandy2x.S is Curve25519 in AVX assembly. libsodium
# reaches them only through the implementation sodium_init chooses after
# checking the CPU and that the OS saves the wider registers, so code from
# these members may use AVX, and no other code may.
AVX_MEMBERS = (r"libavx2_la-.+\.o", r"libavx512f_la-.+\.o", r"libsodium_la-sandy2x\.o")
# Legacy prefixes that may stand before a VEX or EVEX prefix, as the
# disassembler prints them.
LEGACY_PREFIXES = {"26", "2e", "36", "3e", "64", "65", "67"}

LC_SYMTAB = 0x02
LC_UUID = 0x1B
LC_LOAD_DYLIB = 0x0C
LC_BUILD_VERSION = 0x32
LC_SEGMENT_64 = 0x19
# codesign adds one load command, LC_CODE_SIGNATURE (a linkedit_data_command),
# after the others: the gap between them and the first section must hold it.
SIGNATURE_COMMAND_SIZE = 16


def tool(*args):
    # LLVM's tools report some unreadable inputs on standard error and still
    # exit with 0: callers look for what they expect, never for its absence.
    run = subprocess.run(args, capture_output=True, text=True)
    return run.stdout + run.stderr


@functools.lru_cache(maxsize=None)
def tbdExports(path):
    """Symbols a text-based stub exports for x86_64-macos, reexports included."""

    class Loader(yaml.SafeLoader):
        pass

    Loader.add_multi_constructor("!", lambda loader, tag, node: loader.construct_mapping(node))
    names = set()
    with open(path) as f:
        for doc in yaml.load_all(f, Loader=Loader):
            for section in ("exports", "reexports"):
                for item in (doc or {}).get(section) or []:
                    if TARGET not in item.get("targets", []):
                        continue
                    for key in ("symbols", "weak-symbols", "thread-local-symbols"):
                        names.update(item.get(key) or [])
                    for key, prefix in (("objc-classes", "_OBJC_CLASS_$_"), ("objc-eh-types", "_OBJC_EHTYPE_$_"),
                                        ("objc-ivars", "_OBJC_IVAR_$_")):
                        names.update(prefix + n for n in item.get(key) or [])
    return frozenset(names)


def checkHeader(binary):
    out = tool("llvm-readobj", "--file-headers", binary)
    problems = []
    for want in ("Format: Mach-O 64-bit x86-64", "Magic: Magic64", "CpuType: X86-64", "FileType: Executable"):
        if want not in out:
            problems.append(f"{binary}: not an x86-64 Mach-O executable (no '{want}' in llvm-readobj's header)")
            break
    return problems


def checkBuildVersion(binary, minimum):
    out = tool("llvm-objdump", "--macho", "--private-headers", binary)
    versions = re.findall(r"cmd LC_BUILD_VERSION\n.*?platform (\S+)\n.*?minos (\S+)", out, re.S)
    if len(versions) != 1:
        return [f"{binary}: {len(versions)} LC_BUILD_VERSION commands, expected one"]
    platform, minos = versions[0]
    if platform != "macos" or minos != minimum:
        return [f"{binary}: built for {platform} {minos}, expected macos {minimum}"]
    if "LC_VERSION_MIN_MACOSX" in out:
        return [f"{binary}: carries LC_VERSION_MIN_MACOSX besides LC_BUILD_VERSION"]
    return []


def checkDylibs(binary):
    out = tool("llvm-objdump", "--macho", "--dylibs-used", binary)
    used = re.findall(r"^\s+(/\S+) \(compatibility version", out, re.M)
    problems = [f"{binary}: loads {d}, which is not one of {sorted(DYLIBS)}" for d in used if d not in DYLIBS]
    problems += [f"{binary}: does not load {d}" for d in REQUIRED_DYLIBS if d not in used]
    return problems


def checkUndefined(binary, stubs, minimum):
    """Every undefined symbol is bound to a library whose stub exports it."""
    out = tool("llvm-nm", "-m", "-u", binary)
    found = re.findall(r"\(undefined\) (?:weak )?external (\S+) \(from (\S+)\)", out)
    if not found:
        return [f"{binary}: llvm-nm lists no undefined symbols bound to a library"]
    problems = []
    for name, lib in found:
        if lib not in stubs:
            problems.append(f"{binary}: {name} is bound to {lib}, which RYX must not load")
        elif name not in stubs[lib]:
            problems.append(f"{binary}: {name} (from {lib}) is not exported by {lib} on macOS {minimum}")
    lines = [l for l in out.splitlines() if l.strip()]
    if len(lines) != len(found):
        problems.append(f"{binary}: {len(lines) - len(found)} undefined symbols without a library")
    return problems


def textSection(binary):
    """The address and file offset of __TEXT,__text, or None."""
    text = re.search(r"sectname __text\n\s+segname __TEXT\n\s+addr 0x([0-9a-f]+)\n\s+size 0x[0-9a-f]+\n"
                     r"\s+offset (\d+)", tool("llvm-objdump", "--macho", "--private-headers", binary))
    return (int(text.group(1), 16), int(text.group(2))) if text else None


def textOffset(binary, addr):
    """The file offset of an address in __TEXT,__text."""
    address, offset = textSection(binary)
    return addr - address + offset


def dataInCode(binary):
    """The address ranges of __text that hold data (jump tables), which
    LC_DATA_IN_CODE lists by file offset."""
    text = textSection(binary)
    if not text:
        return []
    shift = text[0] - text[1]
    return [(int(offset, 16) + shift, int(offset, 16) + shift + int(length))
            for offset, length in re.findall(r"^0x([0-9a-f]+)\s+(\d+) \S+$",
                                             tool("llvm-objdump", "--macho", "--data-in-code", binary), re.M)]


# Kept for a few binaries only: the self-test looks at many copies, the build
# itself among them again and again.
@functools.lru_cache(maxsize=4)
def disassembly(binary):
    """The functions of the code sections in address order: (address, name,
    instructions), each instruction (address, its bytes in hexadecimal, text).
    The disassembler decodes jump tables as if they were code; they are left
    out."""
    data = sorted(dataInCode(binary))
    starts = [start for start, _ in data]
    functions = []
    for line in tool("llvm-objdump", "-d", binary).splitlines():
        if line.endswith(">:"):
            address, _, name = line[:-2].partition(" <")
            functions.append((int(address, 16), name, []))
            continue
        # "100000680: 55   \tpushq\t%rbp", perhaps followed by "## " and a
        # note on an address.
        head, tab, rest = line.partition("\t")
        address, colon, code = head.partition(": ")
        if not tab or not colon or not functions:
            continue
        address = int(address, 16)
        i = bisect.bisect_right(starts, address) - 1
        if i >= 0 and address < data[i][1]:
            continue
        text = " ".join(rest.split("##", 1)[0].split())
        functions[-1][2].append((address, code.strip(), text))
    return functions


def functionsWithoutFramePointer(binary):
    """Our functions that call others but set up no frame: crash reports walk
    the stack along saved frame pointers, which such a function breaks."""
    ours = [(name, [text for _, _, text in body]) for _, name, body in disassembly(binary)
            if name.startswith("__ZN4kivo") or name == "_main"]
    if not any(name == "_main" for name, _ in ours):
        return None
    return sorted({name for name, body in ours if not framedBeforeFirstCall(body)})


def framedBeforeFirstCall(body):
    """The frame is set up before the first call. Not necessarily at entry:
    the compiler shrink-wraps, placing the prologue only on the paths that
    call (an early return stays frameless, and needs no frame)."""
    for i, insn in enumerate(body):
        if insn.startswith("call"):
            return False
        if insn == "pushq %rbp" and i + 1 < len(body) and body[i + 1] == "movq %rsp, %rbp":
            return True
    return True


def checkFramePointers(binary):
    missing = functionsWithoutFramePointer(binary)
    if missing is None:
        return [f"{binary}: no _main in the disassembly"]
    return [f"{binary}: {name} calls others without a frame pointer" for name in missing[:10]]


def checkSodium(binary):
    defined = set(re.findall(r"^[0-9a-f]+ T (\S+)$", tool("llvm-nm", "--defined-only", binary), re.M))
    return [f"{binary}: does not define {name}: libsodium is not linked in" for name in SODIUM_SYMBOLS
            if name not in defined]


def isAvx(code):
    """A VEX (AVX, AVX2) or EVEX (AVX-512) encoded instruction: in 64-bit mode
    C4, C5 and 62 after the legacy prefixes can be nothing else."""
    for byte in code.split():
        if byte not in LEGACY_PREFIXES:
            return byte in ("c4", "c5", "62")
    return False


@functools.lru_cache(maxsize=2)
def origins(binary, archive):
    """Where each function of the binary comes from: its address -> the object
    file ("archive(member)" for a member). The debug map names the object of
    every function compiled with -g; the functions of an assembly member have
    no entry there and are taken from the archive's symbol table, by a name
    that only one member defines and the binary has once."""
    found = {}
    obj = None
    for line in tool("llvm-nm", "-a", "-p", binary).splitlines():
        m = re.match(r"^([0-9a-f]+) - [0-9a-f]{2} [0-9a-f]{4}\s+(OSO|FUN|SO)\b ?(.*)$", line)
        if not m:
            continue
        kind, name = m.group(2), m.group(3)
        if kind == "OSO":
            obj = name
        elif kind == "SO":
            obj = None
        elif kind == "FUN" and name and obj:
            found[int(m.group(1), 16)] = obj
    members = {}
    for m in re.finditer(r"^.*?:([^:]+\.o): [0-9a-f]+ [tT] (\S+)$", tool("llvm-nm", "-A", "--defined-only", archive),
                         re.M):
        members.setdefault(m.group(2), set()).add(m.group(1))
    functions = disassembly(binary)
    count = {}
    for _, name, _ in functions:
        count[name] = count.get(name, 0) + 1
    for address, name, _ in functions:
        if address not in found and count[name] == 1 and len(members.get(name, ())) == 1:
            found[address] = f"{archive}({next(iter(members[name]))})"
    return found


def avxMembers(archive):
    """The members of the archive that may hold AVX code, and the patterns of
    AVX_MEMBERS that name none of them (the archive no longer looks as this
    check expects)."""
    names = tool("llvm-ar", "t", archive).split()
    allowed = {n for n in names if any(re.fullmatch(p, n) for p in AVX_MEMBERS)}
    return allowed, [p for p in AVX_MEMBERS if not any(re.fullmatch(p, n) for n in names)]


def avxUse(binary, archive):
    """Each function holding AVX instructions: (name, count, first instruction,
    where it comes from, whether that is one of libsodium's per-CPU members)."""
    allowed, _ = avxMembers(archive)
    where = origins(binary, archive)
    real = os.path.realpath(archive)
    uses = []
    for address, name, body in disassembly(binary):
        avx = [(a, text) for a, code, text in body if isAvx(code)]
        if not avx:
            continue
        origin = where.get(address, "an unknown object")
        m = re.fullmatch(r"(.*)\(([^()]+)\)", origin)
        ok = bool(m) and os.path.realpath(m.group(1)) == real and m.group(2) in allowed
        uses.append((name, len(avx), avx[0], origin, ok))
    return uses


def checkAvx(binary, archive):
    if not os.path.isfile(archive):
        return [f"{archive} is missing"]
    _, stale = avxMembers(archive)
    problems = [f"{archive} has no member like {p}, whose AVX code RYX may carry" for p in stale]
    for name, count, (address, text), origin, ok in avxUse(binary, archive):
        if not ok:
            problems.append(f"{binary}: {count} AVX instruction(s) in {name} from {origin}, outside libsodium's "
                            f"code for CPUs that have them (the first at 0x{address:x}: {text})")
    return problems


def avxReport(binary, archive):
    uses = avxUse(binary, archive)
    lines = [f"{sum(u[1] for u in uses)} AVX instructions in {len(uses)} functions of {binary}, each from a member "
             "of libsodium.a that sodium_init chooses only on a CPU that has its instructions:"]
    for member in sorted({u[3] for u in uses}):
        here = sorted((u for u in uses if u[3] == member), key=lambda u: -u[1])
        lines.append(f"  {os.path.basename(member)}: " + ", ".join(f"{name} {count}" for name, count, *_ in here))
    return lines


def sectionBytes(binary, segment, section):
    out = tool("llvm-readobj", "--sections", binary)
    for block in out.split("Section {")[1:]:
        name = re.search(r"Name: (\S+)", block)
        seg = re.search(r"Segment: (\S+)", block)
        if name and seg and name.group(1) == section and seg.group(1) == segment:
            offset = int(re.search(r"Offset: (\d+)", block).group(1))
            size = int(re.search(r"Size: (0x[0-9A-Fa-f]+)", block).group(1), 16)
            with open(binary, "rb") as f:
                f.seek(offset)
                return f.read(size)
    return None


def checkInfoPlist(binary, plist):
    data = sectionBytes(binary, "__TEXT", "__info_plist")
    if data is None:
        return [f"{binary}: no __TEXT,__info_plist section"]
    with open(plist, "rb") as f:
        want = f.read()
    if data != want:
        return [f"{binary}: __TEXT,__info_plist ({len(data)} bytes) differs from {plist} ({len(want)} bytes)"]
    return []


def headerRoom(binary):
    """The bytes between the end of the load commands and the first section's
    contents, or None when the file has no section."""
    with open(binary, "rb") as f:
        data = f.read(1 << 16)
    if len(data) < 32 or struct.unpack_from("<I", data, 0)[0] != 0xFEEDFACF:
        return None
    sizeofcmds = struct.unpack_from("<I", data, 20)[0]
    first = None
    for cmd, at in loadCommands(data):
        if cmd != LC_SEGMENT_64:
            continue
        nsects = struct.unpack_from("<I", data, at + 64)[0]
        for i in range(nsects):
            offset = struct.unpack_from("<I", data, at + 72 + 80 * i + 48)[0]
            if offset and (first is None or offset < first):
                first = offset
    return None if first is None else first - 32 - sizeofcmds


def checkHeaderRoom(binary):
    room = headerRoom(binary)
    if room is None:
        return [f"{binary}: no section found after the load commands"]
    if room < SIGNATURE_COMMAND_SIZE:
        return [f"{binary}: {room} bytes after the load commands, no room for codesign's LC_CODE_SIGNATURE "
                f"({SIGNATURE_COMMAND_SIZE} bytes): link with -headerpad_max_install_names"]
    return []


def sameFile(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def buildSetting(build, name):
    """A setting of the build's CMakeCache.txt ("" when absent)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].rstrip("\n")
    except OSError:
        pass
    return ""


def bundlePlist(plist, version, minimum):
    """What Contents/Info.plist must hold: every key of the list the
    executable carries, as it is, and the keys of an app bundle."""
    with open(plist, "rb") as f:
        want = plistlib.load(f)
    want.update({
        "CFBundleExecutable": "RYX",
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": minimum,
        "LSUIElement": True,
    })
    return want


def checkBundle(app, binary, plist, version, minimum):
    problems = []
    info = os.path.join(app, "Contents/Info.plist")
    if not os.path.isfile(info):
        problems.append(f"{app}: Contents/Info.plist is missing")
    else:
        want = bundlePlist(plist, version, minimum)
        try:
            with open(info, "rb") as f:
                got = plistlib.load(f)
        except Exception as e:  # plistlib raises several kinds for a broken file
            got = None
            problems.append(f"{app}: Contents/Info.plist is no property list: {e}")
        if got is not None:
            for key in sorted(set(want) | set(got)):
                if key not in got:
                    problems.append(f"{app}: Contents/Info.plist lacks {key}")
                elif key not in want:
                    problems.append(f"{app}: Contents/Info.plist has {key}, which nothing puts there")
                elif got[key] != want[key] or type(got[key]) is not type(want[key]):
                    problems.append(f"{app}: Contents/Info.plist has {key} = {got[key]!r}, expected {want[key]!r}")
    for part in ("Contents/MacOS/RYX", "Contents/MacOS/RYX-dist"):
        path = os.path.join(app, part)
        if not os.path.isfile(path):
            problems.append(f"{app}: {part} is missing")
        elif not sameFile(path, binary):
            problems.append(f"{app}: {part} differs from {binary}")
        elif not os.access(path, os.X_OK):
            problems.append(f"{app}: {part} is not executable")
    return problems


def uuids(path):
    return re.findall(r"UUID: (\S+) \(x86_64\)", tool("llvm-dwarfdump", "--uuid", path))


def checkDsym(dsym, binary):
    dwarf = os.path.join(dsym, "Contents", "Resources", "DWARF", os.path.basename(binary))
    if not os.path.isfile(dwarf):
        return [f"{dsym}: no {dwarf}"]
    own, theirs = uuids(binary), uuids(dwarf)
    if not own or own != theirs:
        return [f"{dsym}: UUID {theirs} does not match {binary}'s {own}"]
    main = re.search(r"^([0-9a-f]+) T _main$", tool("llvm-nm", binary), re.M)
    if not main:
        return [f"{binary}: no _main"]
    where = tool("llvm-symbolizer", f"--obj={dwarf}", f"0x{main.group(1)}")
    if not re.match(r"main\n\S+\.cc:\d+:\d+", where):
        return [f"{dsym}: _main does not symbolize to a source line: {where.strip()!r}"]
    return []


def buildSigningKeys(build):
    """The clientSigningKeys the build was configured with ("" for none)."""
    return buildSetting(build, "clientSigningKeys")


def checkSigningKeys(binary, keys):
    """A build configured with publisher keys carries them, as configured."""
    if not keys:
        return []
    with open(binary, "rb") as f:
        if keys.encode() not in f.read():
            return [f"{binary}: does not carry the clientSigningKeys it was configured with ({keys})"]
    return []


def check(build, libSystem, sodium, minimum, binary=None, app=None, dsym=None, plist=PLIST, curlTbd=CURL_TBD,
          keys=None, version=None):
    binary = binary or os.path.join(build, "RYX")
    app = app or os.path.join(build, "RYX.app")
    dsym = dsym or os.path.join(build, "RYX.dSYM")
    if not os.path.isfile(binary):
        return [f"{binary} is missing"]
    problems = checkHeader(binary)
    if problems:
        return problems
    stubs = {"libSystem": tbdExports(libSystem), "libcurl": tbdExports(curlTbd)}
    problems += checkBuildVersion(binary, minimum)
    problems += checkHeaderRoom(binary)
    problems += checkDylibs(binary)
    problems += checkUndefined(binary, stubs, minimum)
    problems += checkFramePointers(binary)
    problems += checkSodium(binary)
    problems += checkSigningKeys(binary, buildSigningKeys(build) if keys is None else keys)
    problems += checkAvx(binary, sodium)
    problems += checkInfoPlist(binary, plist)
    problems += checkBundle(app, binary, plist, buildSetting(build, "versionString") if version is None else version,
                            minimum)
    problems += checkDsym(dsym, binary)
    return problems


# ---- self-test: broken copies of the build must be refused ----------------


def loadCommands(data):
    ncmds = struct.unpack_from("<I", data, 16)[0]
    offset = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        yield cmd, offset
        offset += size


def patched(src, dst, change):
    data = bytearray(open(src, "rb").read())
    change(data)
    with open(dst, "wb") as f:
        f.write(data)
    os.chmod(dst, 0o755)
    return dst


def setMinos(major):
    def change(data):
        for cmd, at in loadCommands(data):
            if cmd == LC_BUILD_VERSION:
                struct.pack_into("<I", data, at + 12, major << 16)
    return change


def fillHeaderRoom(binary):
    # sizeofcmds grows until fewer bytes than LC_CODE_SIGNATURE needs are left
    # before the first section (what a link without header padding can leave).
    room = headerRoom(binary)

    def change(data):
        sizeofcmds = struct.unpack_from("<I", data, 20)[0]
        struct.pack_into("<I", data, 20, sizeofcmds + room - SIGNATURE_COMMAND_SIZE + 8)
    return change


def renameDylib(old, new):
    assert len(old) == len(new)

    def change(data):
        for cmd, at in loadCommands(data):
            name = at + struct.unpack_from("<I", data, at + 8)[0]
            if cmd == LC_LOAD_DYLIB and data[name:name + len(old)] == old.encode():
                data[name:name + len(new)] = new.encode()
    return change


def dropMainFrame(binary):
    # push %rbp; mov %rsp,%rbp at the start of _main become four no-ops.
    out = tool("llvm-nm", "--defined-only", "-n", binary)
    addr = int(re.search(r"^([0-9a-f]+) T _main$", out, re.M).group(1), 16)
    at = textOffset(binary, addr)

    def change(data):
        assert data[at:at + 4] == bytes([0x55, 0x48, 0x89, 0xE5]), "_main does not start with the usual prologue"
        data[at:at + 4] = b"\x90" * 4
    return change


def avxInMain(binary):
    # The first instruction of _main after its frame set-up that is long
    # enough and neither a call nor a jump becomes vzeroupper (C5 F8 77) and
    # no-ops: the frame and the calls stay as they were, so only the AVX check
    # has a reason to refuse the copy.
    body = next(body for _, name, body in disassembly(binary) if name == "_main")
    addr, size = next((a, len(code.split())) for a, code, text in body[2:]
                      if len(code.split()) >= 3 and not text.startswith(("call", "j", "ret")))
    at = textOffset(binary, addr)

    def change(data):
        data[at:at + size] = bytes([0xC5, 0xF8, 0x77]) + b"\x90" * (size - 3)
    return change


def renameSymbol(old, new):
    # The name in the string table of LC_SYMTAB changes, so the symbol the
    # binary defines is another.
    assert len(old) == len(new)

    def change(data):
        found = 0
        for cmd, at in loadCommands(data):
            if cmd == LC_SYMTAB:
                stroff, strsize = struct.unpack_from("<II", data, at + 16)
                table = bytes(data[stroff:stroff + strsize])
                start = table.find(b"\0" + old.encode() + b"\0")
                while start >= 0:
                    data[stroff + start + 1:stroff + start + 1 + len(new)] = new.encode()
                    found += 1
                    start = table.find(b"\0" + old.encode() + b"\0", start + 1)
        assert found, f"no {old} in the string table"
    return change


def flipUuid(data):
    for cmd, at in loadCommands(data):
        if cmd == LC_UUID:
            data[at + 8] ^= 0xFF


def archiveWithout(archive, patterns, dst):
    """A copy of the archive without the members the patterns name."""
    names = tool("llvm-ar", "t", archive).split()
    drop = [n for n in names if any(re.fullmatch(p, n) for p in patterns)]
    assert drop, f"{archive} has no member like {patterns}"
    shutil.copyfile(archive, dst)
    subprocess.run(["llvm-ar", "d", dst] + drop, check=True)
    return dst


def selfTest(build, libSystem, sodium, minimum):
    binary = os.path.join(build, "RYX")
    failures = []
    with tempfile.TemporaryDirectory(prefix="check-macos.") as tmp:
        def path(name):
            return os.path.join(tmp, name)

        def bundleWithout(part, name):
            app = path(name)
            shutil.copytree(os.path.join(build, "RYX.app"), app)
            os.remove(os.path.join(app, part))
            return app

        def bundleWithChanged(part, name):
            app = path(name)
            shutil.copytree(os.path.join(build, "RYX.app"), app)
            with open(os.path.join(app, part), "ab") as f:
                f.write(b"\0")
            return app

        def bundleWithPlist(name, change):
            app = path(name)
            shutil.copytree(os.path.join(build, "RYX.app"), app)
            info = os.path.join(app, "Contents/Info.plist")
            with open(info, "rb") as f:
                data = plistlib.load(f)
            change(data)
            with open(info, "wb") as f:
                plistlib.dump(data, f)
            return app

        newer = f"{int(minimum.split('.')[0]) + 1}.0"

        plist = path("Info.plist")
        with open(PLIST, "rb") as f:
            text = f.read()
        with open(plist, "wb") as f:
            f.write(text.replace(b"<string>RYX</string>", b"<string>RYY</string>", 1))
        curlTbd = path("libcurl.tbd")
        with open(CURL_TBD) as f:
            stub = f.read()
        with open(curlTbd, "w") as f:
            f.write(stub.replace("_curl_easy_init,", ""))
        dsym = path("RYX.dSYM")
        shutil.copytree(os.path.join(build, "RYX.dSYM"), dsym)
        dwarf = os.path.join(dsym, "Contents", "Resources", "DWARF", "RYX")
        patched(dwarf, dwarf, flipUuid)

        cases = [
            ("a Linux ELF", dict(binary=shutil.which("true")), "not an x86-64 Mach-O executable"),
            ("keys the build does not carry", dict(keys="F8t5+ytBIPKx7GXkGY1uCLKOgT/rAeSkAIObheGAgM4="),
             "does not carry the clientSigningKeys"),
            (f"minimum macOS {newer}",
             dict(binary=patched(binary, path("ryx-newer"), setMinos(int(newer.split(".")[0])))),
             f"built for macos {newer}"),
            ("no room for a signature", dict(binary=patched(binary, path("ryx-nopad"), fillHeaderRoom(binary))),
             "no room for codesign's LC_CODE_SIGNATURE"),
            ("a foreign dylib",
             dict(binary=patched(binary, path("ryx-dylib"), renameDylib("/usr/lib/libcurl.4.dylib",
                                                                        "/usr/lib/libcurl.5.dylib"))),
             "loads /usr/lib/libcurl.5.dylib"),
            ("a symbol the stub lacks", dict(curlTbd=curlTbd), "_curl_easy_init (from libcurl) is not exported"),
            ("another property list", dict(plist=plist), f"differs from {plist}"),
            ("a bundle whose property list is another than the executable's", dict(plist=plist),
             "Contents/Info.plist has CFBundleIdentifier = 'RYX', expected 'RYY'"),
            ("a bundle property list without LSUIElement",
             dict(app=bundleWithPlist("no-agent.app", lambda d: d.pop("LSUIElement"))),
             "Contents/Info.plist lacks LSUIElement"),
            ("a bundle property list with LSUIElement as text",
             dict(app=bundleWithPlist("agent-text.app", lambda d: d.update(LSUIElement="true"))),
             "Contents/Info.plist has LSUIElement = 'true', expected True"),
            ("a bundle of another version", dict(version="0.0.1"),
             "Contents/Info.plist has CFBundleShortVersionString ="),
            ("a bundle for another minimum macOS",
             dict(app=bundleWithPlist("old-min.app", lambda d: d.update(LSMinimumSystemVersion="10.15"))),
             "Contents/Info.plist has LSMinimumSystemVersion = '10.15'"),
            ("a bundle without RYX-dist", dict(app=bundleWithout("Contents/MacOS/RYX-dist", "no-dist.app")),
             "Contents/MacOS/RYX-dist is missing"),
            ("a bundle without Info.plist", dict(app=bundleWithout("Contents/Info.plist", "no-plist.app")),
             "Contents/Info.plist is missing"),
            ("a bundle with another RYX-dist", dict(app=bundleWithChanged("Contents/MacOS/RYX-dist", "dist.app")),
             "Contents/MacOS/RYX-dist differs"),
            ("a dSYM of another build", dict(dsym=dsym), "does not match"),
            ("code without frame pointers", dict(binary=patched(binary, path("ryx-frameless"), dropMainFrame(binary))),
             "_main calls others without a frame pointer"),
            ("AVX in our own code", dict(binary=patched(binary, path("ryx-avx"), avxInMain(binary))),
             "AVX instruction(s) in _main from"),
            ("no libsodium", dict(binary=patched(binary, path("ryx-nosodium"),
                                                 renameSymbol("_sodium_init", "_sodium_inix"))),
             "does not define _sodium_init"),
            ("an archive without libsodium's AVX2 members",
             dict(sodium=archiveWithout(sodium, [AVX_MEMBERS[0]], path("libsodium.a"))),
             f"has no member like {AVX_MEMBERS[0]}"),
        ]
        for what, inputs, expected in cases:
            inputs.setdefault("sodium", sodium)
            problems = check(build, libSystem, minimum=minimum, **inputs)
            if not any(expected in p for p in problems):
                failures.append(f"self-test: {what} was not refused with '{expected}'; problems: {problems}")
            else:
                print(f"check-macos self-test: {what}: refused")
    return failures


def main():
    args = [a for a in sys.argv[1:] if a != "--self-test"]
    minimum = None
    if "--minimum" in args:
        at = args.index("--minimum")
        minimum = args[at + 1] if at + 1 < len(args) else None
        del args[at:at + 2]
    if len(args) != 3 or not minimum or not re.fullmatch(r"[0-9]+\.[0-9]+", minimum):
        print(__doc__, file=sys.stderr)
        return 2
    build, libSystem, sodium = args
    problems = []
    if "--self-test" in sys.argv:
        problems += selfTest(build, libSystem, sodium, minimum)
    problems += check(build, libSystem, sodium, minimum)
    for p in problems:
        print(f"check-macos: FAIL: {p}", file=sys.stderr)
    if problems:
        return 1
    for line in avxReport(os.path.join(build, "RYX"), sodium):
        print(f"check-macos: {line}")
    print(f"check-macos: {build}/RYX, RYX.app and RYX.dSYM pass: x86-64 Mach-O for macOS {minimum}, "
          f"{headerRoom(os.path.join(build, 'RYX'))} bytes free for a signature's load command, "
          "libSystem and libcurl only, every import exported, the property list in __TEXT,__info_plist, "
          f"the bundle's property list for version {buildSetting(build, 'versionString')}, "
          "libsodium linked in, AVX only in its per-CPU code"
          + (f", signing keys {buildSigningKeys(build)}" if buildSigningKeys(build) else ", no signing keys"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
