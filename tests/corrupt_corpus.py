#!/usr/bin/env python3
"""Feeds corvanel-convert broken files derived from the fixtures.

Each fixture of every kind is cut at many points, has ranges zeroed or filled
with random bytes, is reduced to its header or to nothing, has its header
fields set to huge values, and is renamed to every other kind's extension.
Every file must end either with a "failed:" line and no output at all, or
with a valid WAV file (checked by wav_check, an independent libsndfile reader);
no crash, no hang, and no file may appear but the named outputs (no temporary
file is left behind either).

Long files of the formats a long file is decoded in segments for are made
with their own encoders and broken the same way, and single bits flipped;
each is converted on one core and on two (in segments), and both runs must
end alike: the same line, and the same output byte for byte.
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


# Long files, made by the formats' own encoders from one signal: long
# enough that two jobs decode them in segments.
LONG_SECONDS = 65
LONG_ENCODERS = {
    ".flac": "flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=8000 -o {out} {raw}",
    ".ogg": "oggenc -Q -r -R 8000 -C 2 -B 16 -o {out} {raw}",
    ".tta": "ffmpeg -v error -f s16le -ar 8000 -ac 2 -i {raw} -c:a tta {out}",
    ".wv": "wavpack -q -y --raw-pcm=8000,16s,2,le {raw} -o {out}",
    ".m4a": "ffmpeg -v error -f s16le -ar 8000 -ac 2 -i {raw} -c:a alac {out}",
    ".aiff": "sox -t raw -r 8000 -c 2 -b 16 -e signed-integer -L {raw} {out}",
    # MPEG-2.5 at a low rate: the bit reservoir reaches many frames back.
    ".mp3": "lame --quiet -r -s 8 --bitwidth 16 --signed --little-endian -b 24 {raw} {out}",
    # Coded without noise at this rate, so that two jobs decode it in segments.
    ".wma": "ffmpeg -v error -f s16le -ar 8000 -ac 2 -i {raw} -c:a wmav2 -b:a 32k {out}",
}
# Formats that keep no checksum of their audio (ALAC, PCM, MP3 without CRCs, WMA):
# a flipped bit in it converts as other audio, which no decoder can tell, so
# only the one-core and segmented runs' agreement is asked of them.
UNCHECKED_AUDIO = {".m4a", ".aiff", ".mp3", ".wma"}


def long_variants(data, rng):
    """Yields (label, bytes): cuts, zeroed and noisy ranges, and single flipped bits."""
    n = len(data)
    for i in (3, 7, 11):
        yield f"cut{n * i // 13}", data[:n * i // 13]
    for _ in range(2):
        start = rng.randrange(n // 10, n - 4096)
        yield f"zero{start}", data[:start] + bytes(1024) + data[start + 1024:]
        yield f"noise{start}", data[:start] + bytes(rng.getrandbits(8) for _ in range(1024)) + data[start + 1024:]
    for _ in range(6):
        at = rng.randrange(0, n)
        bit = rng.randrange(8)
        blob = bytearray(data)
        blob[at] ^= 1 << bit
        yield f"flip{at}.{bit}", bytes(blob)


def run_convert(convert, jobs, out_dir, src, timeout):
    proc = subprocess.run([convert, "-j", str(jobs), "-o", out_dir, src], capture_output=True, text=True,
                          errors="replace", timeout=timeout)
    wav = os.path.join(out_dir, os.path.basename(src) + ".wav")
    output = open(wav, "rb").read() if os.path.exists(wav) else None
    line = proc.stderr.strip().replace(out_dir, "OUT")
    return proc.returncode, line, output


def long_runs(args, tmp, rng, outcomes, problems):
    """Each long variant on one core and in segments on two: the same ending."""
    raw = os.path.join(tmp, "long.raw")
    subprocess.run(["sox", "-n", "-r", "8000", "-b", "16", "-c", "2", "-e", "signed", "-t", "raw", raw,
                    "synth", str(LONG_SECONDS), "sine", "100-3000", "pinknoise", "gain", "-6"], check=True)
    src_dir = os.path.join(tmp, "long-in")
    os.mkdir(src_dir)
    for ext, encode in sorted(LONG_ENCODERS.items()):
        good = os.path.join(tmp, "long" + ext)
        subprocess.run(encode.format(out=good, raw=raw), shell=True, check=True)
        data = open(good, "rb").read()
        for label, blob in long_variants(data, rng):
            src = os.path.join(src_dir, f"long-{label}{ext}")
            with open(src, "wb") as f:
                f.write(blob)
            ends = []
            for jobs in (1, 2):
                out_dir = os.path.join(tmp, f"long-out{jobs}")
                os.makedirs(out_dir, exist_ok=True)
                try:
                    ends.append(run_convert(args.convert, jobs, out_dir, src, args.timeout))
                except subprocess.TimeoutExpired:
                    problems.append(f"{os.path.basename(src)} -j {jobs}: hung (over {args.timeout:g} s)")
                    ends.append(None)
                left = sorted(set(os.listdir(out_dir)) - {os.path.basename(src) + ".wav"})
                if left:
                    problems.append(f"{os.path.basename(src)} -j {jobs}: unexpected files {left}")
                for name in os.listdir(out_dir):
                    os.remove(os.path.join(out_dir, name))
            if None in ends:
                continue
            (status1, line1, out1), (status2, line2, out2) = ends
            name = os.path.basename(src)
            if status1 != status2 or line1 != line2 or out1 != out2:
                problems.append(f"{name}: one core and segments differ: {line1!r} ({status1}) against "
                                f"{line2!r} ({status2}), outputs {'equal' if out1 == out2 else 'differ'}")
            elif line1.startswith("converted:") and label.startswith("flip") and ext not in UNCHECKED_AUDIO:
                # A flipped bit that converts must have changed no audio.
                whole = run_convert(args.convert, 1, os.path.join(tmp, "long-out1"), good, args.timeout)[2]
                os.remove(os.path.join(tmp, "long-out1", os.path.basename(good) + ".wav"))
                if whole != out1:
                    problems.append(f"{name}: converted, but its audio differs from the undamaged file's")
            outcomes[(ext + " long", "failed" if "failed: " in line1 else "valid wav")] += 1
            os.remove(src)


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
        long_runs(args, tmp, rng, outcomes, problems)

    print("Corrupt-input corpus: outcomes per source kind")
    for k in sorted({k for k, _ in outcomes}):
        print(f"  {k:10} failed: {outcomes[(k, 'failed')]:4}   valid wav: {outcomes[(k, 'valid wav')]:4}")
    for p in problems:
        print("PROBLEM:", p)
    total = sum(outcomes.values())
    print(f"{total} passed, {len(problems)} failed")
    missing = sorted(set(formats) - {k.split()[0] for k, _ in outcomes})
    for k in missing:
        print(f"PROBLEM: no fixture of kind {k}")
    return 1 if problems or missing or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
