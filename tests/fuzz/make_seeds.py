#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets, made afresh from the project's own inputs:
the AMI captures in ../shared/ami-traces, the scenario files, the sample configuration and the
literals of the unit tests. Usage: make_seeds.py OUT_DIR TARGET...  (OUT_DIR/<target>/...)"""
import hashlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHARED = ROOT.parent / "shared"
MAX_SEED = 16384  # as scripts/fuzz passes -max_len

# C++ string literals: raw R"(...)" (any delimiter) and ordinary "..." with their escapes.
RAW = re.compile(r'R"([^(\s]*)\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "0": "\0", '"': '"', "\\": "\\", "'": "'"}


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            n = s[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]+", s[i + 2:])
                if m:
                    out.append(chr(int(m.group(0), 16) & 0xFF))
                    i += 2 + len(m.group(0))
                    continue
            out.append(ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def literals(paths):
    """The string literals of C++ files, adjacent ones joined as the compiler joins them."""
    for path in paths:
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        for m in RAW.finditer(text):
            yield m.group(2)
        text = RAW.sub('""', text)
        # Adjacent plain literals ("a" "b") are one string.
        for group in re.finditer(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+', text):
            yield "".join(unescape(p) for p in PLAIN.findall(group.group(0)))


def tests(*folders):
    for f in folders:
        yield from sorted((ROOT / "tests" / f).glob("*.cpp"))


def ami_messages(text):
    """Whole messages of a capture (each ending in the blank line)."""
    return [m + "\r\n\r\n" for m in text.replace("\r\n", "\n").replace("\n", "\r\n").split("\r\n\r\n") if m.strip()]


def ami_seeds():
    traces = sorted((SHARED / "ami-traces").glob("*.ami"))
    for trace in traces:
        data = trace.read_bytes().decode("latin-1")
        chunk = ""
        for m in ami_messages(data):
            if len(chunk) + len(m) > 4096 and chunk:
                yield chunk
                chunk = ""
            chunk += m
        if chunk:
            yield chunk
    # The scenario files hold messages as header lines between comments and directives.
    for scn in sorted((ROOT / "tests" / "scenarios").glob("*.scn")):
        lines = [l for l in scn.read_text(errors="surrogateescape").splitlines()
                 if not l.startswith(("#", "@", "[", "{", " ", "]"))]
        for m in ami_messages("\n".join(lines)):
            yield m
    for lit in literals(tests("unit/ami")):
        if ":" in lit and "\n" in lit:
            yield lit
            # Also through the framer in pieces marked too long.
            yield "\0\x05" + lit


def config_seeds():
    yield (ROOT / "config" / "quodex.cfg.sample").read_text(errors="surrogateescape")
    yield (ROOT / "tests" / "scenarios" / "users.cfg").read_text(errors="surrogateescape")
    for lit in literals(tests("unit/configs")):
        if "\n" in lit and ("=" in lit or "[" in lit):
            yield lit


def action_seeds():
    for scn in sorted((ROOT / "tests" / "scenarios").glob("*.scn")):
        for line in scn.read_text(errors="surrogateescape").splitlines():
            if line.startswith("@client "):
                yield line.split(" ", 3)[3]
    for lit in literals(tests("unit/clients", "integration/websocket")):
        if lit.startswith("{"):
            yield lit


def cookie_seeds():
    # The cookie target reads a Cookie header text; the form target shares its seeds.
    for lit in literals(tests("unit/portal", "unit/configs")):
        if "=" in lit and len(lit) < 2000:
            yield lit


def path_seeds():
    for lit in literals(tests("unit/webserver", "unit/portal", "integration/portal")):
        if lit.startswith(("/", "http://", "https://")) and "\n" not in lit:
            yield lit


def websocket_seeds():
    # Client frames are binary: the hand-made seeds in tests/fuzz/seeds/websocket cover them, and
    # the texts of the WebSocket tests give message payloads to mutate into frames.
    for lit in literals(tests("unit/websocket", "integration/websocket")):
        if lit.startswith("{") and len(lit) < 2000:
            yield lit


GENERATORS = {"ami": ami_seeds, "config": config_seeds, "action": action_seeds,
              "cookie": cookie_seeds, "path": path_seeds, "websocket": websocket_seeds}


def main():
    out = pathlib.Path(sys.argv[1])
    for target in sys.argv[2:]:
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        count = 0
        for seed in GENERATORS[target]():
            data = seed.encode("latin-1", errors="replace") if all(ord(c) < 256 for c in seed) \
                else seed.encode("utf-8", errors="surrogateescape")
            data = data[:MAX_SEED]
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
            count += 1
        print(f"seeds for {target}: {count} from the captures, scenarios and tests")


if __name__ == "__main__":
    main()
