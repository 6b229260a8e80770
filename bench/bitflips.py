#!/usr/bin/env python3
"""Flips one random bit in each of many long files and converts each with
several job counts: a file converts only where the flip changed no audio.

Makes N FLAC and N Ogg Vorbis files of SECONDS each (sox's signal, the
formats' own encoders), flips one bit at a random place in each, converts
every file with `-j 1`, `-j 2` and `-j 4`, and counts the outcomes. A file
that converts is compared with the conversion of its undamaged original: the
same audio means the flip changed none (it is then named by the part of the
file it hit), other audio is a fault of the converter.

    python3 bench/bitflips.py --convert build/app/cli/corvanel-convert
"""
import argparse
import collections
import os
import random
import struct
import subprocess
import sys
import tempfile

ENCODE = {
    ".flac": "flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
             "--sample-rate=44100 -o {out} {raw}",
    ".ogg": "oggenc -Q -r -R 44100 -C 2 -B 16 -o {out} {raw}",
}
FLAC_BLOCKS = {0: "stream information", 1: "padding", 2: "application", 3: "seek table", 4: "tags",
               5: "cue sheet", 6: "picture"}


def flac_region(data, at):
    """The part of a FLAC file a byte lies in: a metadata block by kind, or the frames."""
    pos = 4
    while pos + 4 <= len(data):
        kind, length = data[pos] & 0x7F, struct.unpack(">I", b"\0" + data[pos + 1:pos + 4])[0]
        if at < pos + 4:
            return "metadata block header"
        if at < pos + 4 + length:
            return FLAC_BLOCKS.get(kind, f"metadata block {kind}")
        last = data[pos] & 0x80
        pos += 4 + length
        if last:
            break
    return "marker" if at < 4 else "frames"


def convert(tool, jobs, out_dir, src):
    proc = subprocess.run([tool, "-j", str(jobs), "-o", out_dir, src], capture_output=True, text=True,
                          errors="replace")
    wav = os.path.join(out_dir, os.path.basename(src) + ".wav")
    data = open(wav, "rb").read() if os.path.exists(wav) else None
    if data is not None:
        os.remove(wav)
    return proc.stderr.strip(), data


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--convert", required=True)
    ap.add_argument("--files", type=int, default=20, help="files of each format (20)")
    ap.add_argument("--seconds", type=int, default=90, help="length of each file (90)")
    ap.add_argument("--jobs", default="1,2,4")
    ap.add_argument("--seed", type=int, default=23)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    jobs = [int(j) for j in args.jobs.split(",")]
    faults = []
    counts = collections.Counter()
    harmless = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="corvanel-flips-") as tmp:
        out = os.path.join(tmp, "out")
        os.mkdir(out)
        for ext, encode in ENCODE.items():
            for n in range(args.files):
                raw = os.path.join(tmp, "signal.raw")
                subprocess.run(["sox", "-n", "-r", "44100", "-b", "16", "-c", "2", "-e", "signed", "-t", "raw", raw,
                                "synth", str(args.seconds), "whitenoise", "sine", str(220 + 20 * n), "gain", "-8"],
                               check=True)
                good = os.path.join(tmp, f"good{n}{ext}")
                subprocess.run(encode.format(out=good, raw=raw), shell=True, check=True)
                data = bytearray(open(good, "rb").read())
                reference = convert(args.convert, 1, out, good)[1]
                at, bit = rng.randrange(len(data)), rng.randrange(8)
                data[at] ^= 1 << bit
                src = os.path.join(tmp, f"flip{n}{ext}")
                open(src, "wb").write(data)
                region = flac_region(data, at) if ext == ".flac" else "page"
                endings = set()
                for j in jobs:
                    line, result = convert(args.convert, j, out, src)
                    endings.add((line, result))
                    outcome = line.split(":", 1)[0]
                    counts[(ext, j, outcome)] += 1
                    if outcome == "converted":
                        if result == reference:
                            harmless[(ext, region)] += 1
                        else:
                            faults.append(f"{ext} -j {j}: byte {at} bit {bit} ({region}) converted to other audio")
                    print(f"{ext:5} file {n:2} -j {j}: byte {at:8} bit {bit} ({region}): {line[:110]}", flush=True)
                if len(endings) > 1:
                    faults.append(f"{ext}: byte {at} bit {bit}: the job counts {args.jobs} end differently")
                os.remove(src)
                os.remove(good)
    print("\nOutcomes")
    for (ext, j, outcome), k in sorted(counts.items()):
        print(f"  {ext:5} -j {j}: {outcome:10} {k}")
    for (ext, region), k in sorted(harmless.items()):
        print(f"  converted unchanged audio: {ext} flip in the {region}: {k} runs")
    for f in faults:
        print("FAULT:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
