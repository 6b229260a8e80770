#!/usr/bin/env python3
"""Feeds corvanel-convert broken files derived from the fixtures.

Each fixture of every kind is cut at many points, has ranges zeroed or filled
with random bytes, is reduced to its header or to nothing, has its header
fields set to huge values, and is renamed to every other kind's extension.
Every file must end either with a "failed:" line and no output at all, or
with a valid WAV file (checked by wav_check, an independent libsndfile reader);
no crash, no hang, and no file may appear but the named outputs (no temporary
file is left behind either).
"""
import argparse
import collections
import os
import random
import subprocess
import sys
import tempfile

def kinds(convert):
    """The extensions of every format the program converts, from its decoder table."""
    lines = subprocess.run([convert, "--list-formats"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    return [ext.lower() for line in lines for ext in line.split("\t")[1:]]


def fixtures(folder, kinds):
    """One or two small fixtures of each kind."""
    found = collections.defaultdict(list)
    for root, _, names in os.walk(folder):
        for n in sorted(names):
            ext = os.path.splitext(n)[1].lower()
            if ext in kinds and os.path.getsize(os.path.join(root, n)) > 0:
                found[ext].append(os.path.join(root, n))
    return {ext: paths[:2] for ext, paths in found.items()}


def variants(data, ext, kinds, rng):
    """Yields (label, bytes, extension) for one fixture."""
    n = len(data)
    for i in range(1, 13):
        cut = n * i // 13
        yield f"cut{cut}", data[:cut], ext
    for h in (4, 12, 32, 44, 64, 128, 512):
        yield f"head{h}", data[:h], ext
    yield "empty", b"", ext
    for i in range(4):
        start = rng.randrange(0, max(1, n - 64))
        length = rng.randrange(16, 2048)
        yield f"zero{start}", data[:start] + bytes(min(length, n - start)) + data[start + length:], ext
        start = rng.randrange(0, max(1, n - 64))
        noise = bytes(rng.getrandbits(8) for _ in range(min(length, n - start)))
        yield f"noise{start}", data[:start] + noise + data[start + length:], ext
    # Huge declared lengths and counts: header fields all ones.
    for start in (4, 8, 16, 20, 24, 40):
        blob = bytearray(data)
        blob[start:start + 8] = b"\xff" * len(blob[start:start + 8])
        yield f"ones{start}", bytes(blob), ext
    for other in kinds:
        if other != ext:
            yield f"as{other[1:]}", data, other


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--convert", required=True)
    ap.add_argument("--wav-check", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    formats = kinds(args.convert)

    outcomes = collections.Counter()
    problems = []
    with tempfile.TemporaryDirectory(prefix="corvanel-corrupt-") as tmp:
        src_dir = os.path.join(tmp, "in")
        out_dir = os.path.join(tmp, "out")
        os.mkdir(src_dir)
        os.mkdir(out_dir)
        for ext, paths in sorted(fixtures(args.fixtures, formats).items()):
            for path in paths:
                data = open(path, "rb").read()
                base = os.path.splitext(os.path.basename(path))[0]
                for label, blob, as_ext in variants(data, ext, formats, rng):
                    name = f"{base}-{label}{as_ext}"
                    src = os.path.join(src_dir, name)
                    with open(src, "wb") as f:
                        f.write(blob)
                    before = set(os.listdir(src_dir)), set(os.listdir(out_dir))
                    try:
                        proc = subprocess.run([args.convert, "-q", "-j", "1", "-o", out_dir, src],
                                              capture_output=True, text=True, errors="replace",
                                              timeout=args.timeout)
                    except subprocess.TimeoutExpired:
                        problems.append(f"{name}: hung (over {args.timeout:g} s)")
                        continue
                    after = set(os.listdir(src_dir)), set(os.listdir(out_dir))
                    wav = name + ".wav"
                    if after[0] != before[0] or not after[1] <= before[1] | {wav}:
                        problems.append(f"{name}: unexpected files {sorted((after[0] - before[0]) | (after[1] - before[1] - {wav}))}")
                    if proc.returncode < 0 or proc.returncode > 1:
                        problems.append(f"{name}: exit status {proc.returncode}: {proc.stderr.strip()[-300:]}")
                        continue
                    if "failed: " in proc.stderr:
                        outcomes[(ext, "failed")] += 1
                        if os.path.exists(os.path.join(out_dir, wav)):
                            problems.append(f"{name}: reported failed but left an output")
                    else:
                        check = subprocess.run([args.wav_check, os.path.join(out_dir, wav)],
                                               capture_output=True, text=True)
                        if check.returncode == 0:
                            outcomes[(ext, "valid wav")] += 1
                        else:
                            problems.append(f"{name}: no failure reported and no valid WAV: {check.stdout.strip()}")
                    os.remove(src)
                    if os.path.exists(os.path.join(out_dir, wav)):
                        os.remove(os.path.join(out_dir, wav))

    print("Corrupt-input corpus: outcomes per source kind")
    for k in sorted({k for k, _ in outcomes}):
        print(f"  {k:6} failed: {outcomes[(k, 'failed')]:4}   valid wav: {outcomes[(k, 'valid wav')]:4}")
    for p in problems:
        print("PROBLEM:", p)
    total = sum(outcomes.values())
    print(f"{total} passed, {len(problems)} failed")
    missing = sorted(set(formats) - {k for k, _ in outcomes})
    for k in missing:
        print(f"PROBLEM: no fixture of kind {k}")
    return 1 if problems or missing or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
