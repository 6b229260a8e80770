#!/usr/bin/env python3
"""Times corvanel-convert against the reference decoders, in one run.

For every format the program reads, a music-like test signal is encoded with
Debian's encoders; then corvanel-convert (one file, -j 1) and each reference
decoder turn it into a WAV file, alternating, several rounds. Printed per
format: the median wall time of each tool, the median of the round-by-round
ratios of ours to each reference (wall time, and processor time, which other
work on the machine does not stretch), and the peak resident memory of each.
Then the start-up cost of a one-second file of each format, and the machine's
core count and load, without which no ratio here can be read.

One core is timed against one core there (ffmpeg -threads 1). The long-file
run times -j 2 as a user runs it, against the reference on one core and
against plain ffmpeg with its default threads, which decodes TTA, WavPack
and ALAC with a thread per frame on every core of the machine. The album
split converts a Monkey's Audio image into its tracks by its cue sheet with
-j 2, against ffmpeg decoding the whole image into one file.

On a busy machine every process waits for a core, so wall times grow by
whatever the others take and their ratios drift towards 1: compare the CPU
ratio, or run on a quiet machine. --cold drops each source from the page
cache before every run, which is what a first conversion after copying
music meets.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RATE = 44100
# The Monkey's Audio encoder (Debian's libjmac-java).
JMAC = "/usr/share/java/jmac.jar"


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_signal(path, seconds):
    # Tones, a slow sweep and noise on both channels: music-like enough that
    # the encoders cannot take shortcuts.
    run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "2", path, "synth", str(seconds),
         "sine", "110-1760", "sine", "440", "pinknoise", "sine", "660-220",
         "remix", "1,3", "2,3,4", "tremolo", "3", "40", "gain", "-6"])


def encoders(wav, folder, only=None, wma_bitrate="192k"):
    """Yields (format, encoded file) for every encoder present, of the
    formats in `only` (all when None): an hour of audio takes minutes to
    encode into a format no table then shows."""
    out = {}
    def enc(fmt, cmd, path):
        if only is not None and fmt not in only:
            return
        try:
            run(cmd)
            out[fmt] = path
        except (OSError, subprocess.CalledProcessError):
            print(f"  (no {fmt}: encoder missing or failed)", file=sys.stderr)
    p = os.path.join
    enc("flac", ["flac", "-5", "-f", "-s", "-o", p(folder, "s.flac"), wav], p(folder, "s.flac"))
    enc("ogg", ["oggenc", "-Q", "-q", "5", "-o", p(folder, "s.ogg"), wav], p(folder, "s.ogg"))
    enc("mpc", ["mpcenc", "--silent", "--overwrite", wav, p(folder, "s.mpc")], p(folder, "s.mpc"))
    enc("mp3", ["lame", "--silent", "-b", "192", wav, p(folder, "s.mp3")], p(folder, "s.mp3"))
    enc("wma", ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "wmav2", "-b:a", wma_bitrate,
                p(folder, "s.wma")], p(folder, "s.wma"))
    enc("tta", ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "tta", p(folder, "s.tta")],
        p(folder, "s.tta"))
    enc("wv", ["wavpack", "-q", "-y", wav, "-o", p(folder, "s.wv")], p(folder, "s.wv"))
    enc("alac", ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "alac", p(folder, "s.alac.m4a")],
        p(folder, "s.alac.m4a"))
    enc("aac", ["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "192k",
                p(folder, "s.aac.m4a")], p(folder, "s.aac.m4a"))
    enc("opus", ["opusenc", "--quiet", "--bitrate", "128", wav, p(folder, "s.opus")], p(folder, "s.opus"))
    enc("aiff", ["sox", wav, p(folder, "s.aiff")], p(folder, "s.aiff"))
    if os.path.exists(JMAC) and shutil.which("java"):
        enc("ape", ["java", "-jar", JMAC, "c2", wav, p(folder, "s.ape")], p(folder, "s.ape"))
    return out


def references(fmt, src, dst):
    """The reference decoders of a format on one core, each writing a WAV file."""
    refs = {}
    if fmt == "flac":
        refs["flac -d"] = ["flac", "-d", "-f", "-s", "-o", dst, src]
    if fmt == "ogg":
        refs["oggdec"] = ["oggdec", "-Q", "-o", dst, src]
    if fmt == "mpc":
        refs["mpcdec"] = ["mpcdec", src, dst]
    if fmt == "wv":
        refs["wvunpack"] = ["wvunpack", "-q", "-y", src, "-o", dst]
    if fmt == "opus":
        refs["opusdec"] = ["opusdec", "--quiet", src, dst]
    refs["ffmpeg -threads 1"] = ["ffmpeg", "-v", "error", "-y", "-threads", "1", "-i", src, "-f", "wav", dst]
    return refs


def one_core_reference(fmt, src, dst):
    """The codec's own tool where there is one, else ffmpeg on one thread: (name, command)."""
    refs = references(fmt, src, dst)
    return next(iter(refs.items()))


def ffmpeg_as_users_run_it(src, dst):
    """ffmpeg with its default threads, as a user runs it: it decodes TTA,
    WavPack, ALAC and others with a thread per frame on every core, where
    corvanel-convert -j 2 takes two."""
    return ["ffmpeg", "-v", "error", "-y", "-i", src, "-f", "wav", dst]


def drop_from_cache(path):
    """Makes the next read of a file come from the disk, as after a copy or a reboot."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def timed(cmd, cold_source=None):
    """Wall seconds, processor seconds (user + system) and peak resident KiB of one run."""
    if cold_source:
        drop_from_cache(cold_source)
    t0 = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {proc.stderr[-500:]}")
    def field(name):
        return float(re.search(name + r": ([\d.]+)", proc.stderr).group(1))
    cpu = field(r"User time \(seconds\)") + field(r"System time \(seconds\)")
    rss = int(field(r"Maximum resident set size \(kbytes\)"))
    return wall, cpu, rss


def measure(tools, rounds, cold_source=None):
    """Runs the tools one after the other, round after round, so that each
    round's runs meet the same load; returns name -> (wall list, cpu list, max KiB)."""
    walls = {n: [] for n in tools}
    cpus = {n: [] for n in tools}
    rss = {n: 0 for n in tools}
    for _ in range(rounds):
        for name, cmd in tools.items():
            w, c, r = timed(cmd, cold_source)
            walls[name].append(w)
            cpus[name].append(c)
            rss[name] = max(rss[name], r)
    return {n: (walls[n], cpus[n], rss[n]) for n in tools}


def paired_ratio(ours, theirs):
    """The median of round-by-round ratios: a load that comes and goes hits
    both runs of a round alike, where a ratio of two medians mixes rounds."""
    ratios = [a / b for a, b in zip(ours, theirs) if b > 0]
    # A run too short for the clock's grain has no ratio to give.
    return statistics.median(ratios) if ratios else float("nan")


def machine_line():
    """Cores and load: ratios of wall times mean little without them."""
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return f"Machine: {cores} cores ({usable} usable by this run), load average {load}"


def startup_costs(convert, encoded_one, out_dir, rounds):
    """Wall time and peak memory of converting a one-second file of each
    format, process start included, and the extra over FLAC, the format
    whose library is the smallest to load."""
    print(f"\nOne-second file, process start included, median of {rounds}")
    print(f"{'format':7} {'ms':>8} {'peak MiB':>9} {'extra ms':>9} {'extra MiB':>10}")
    rows = {}
    for fmt, src in encoded_one.items():
        walls, _, rss = measure({"c": [convert, "-q", "-j", "1", "-o", out_dir, src]}, rounds)["c"]
        rows[fmt] = (statistics.median(walls) * 1000, rss / 1024)
    base = rows.get("flac", (0.0, 0.0))
    for fmt, (ms, mib) in rows.items():
        print(f"{fmt:7} {ms:8.1f} {mib:9.1f} {ms - base[0]:+9.1f} {mib - base[1]:+10.1f}")


# ---- One long file on two cores ---------------------------------------------
# Formats of the long-file run: those corvanel-convert decodes in segments
# side by side, and MP3, WMA and Musepack, which convert straight wherever
# their inputs reach a sample only by decoding from the start; the -j 2 / -j 1
# column shows which formats a second core helps.
LONG_FILE_FORMATS = ("flac", "tta", "ape", "ogg", "wv", "alac", "mp3", "wma", "mpc")


# The two-core runs: on a machine with more cores, corvanel-convert -j 2 and
# the reference with its default threads both run on the first two, so that
# "-j 2 against ffmpeg as a user runs it" is what a user of a two-core
# machine sees (ffmpeg sizes its default threads by the cores it may use).
CORES = 2


def on_cores(cmd):
    if (os.cpu_count() or 1) > CORES and shutil.which("taskset"):
        return ["taskset", "-c", f"0-{CORES - 1}"] + cmd
    return cmd


def segmented_section(convert, tmp, minutes, rounds, wanted):
    """One long file per format converted with -j 2, against -j 1, the
    reference decoder on one core and ffmpeg as users run it, all in the
    same rounds; prints the medians of the per-round ratios, which a shared
    machine's load shifts less than the medians of each side."""
    folder = os.path.join(tmp, "segmented")
    os.mkdir(folder)
    wav = os.path.join(folder, "signal.wav")
    make_signal(wav, int(minutes * 60))
    encoded = encoders(wav, folder, only=[f for f in LONG_FILE_FORMATS if f in wanted], wma_bitrate="128k")
    os.remove(wav)
    out = os.path.join(folder, "out")
    os.mkdir(out)
    ref_wav = os.path.join(folder, "ref.wav")
    print(f"\nOne {minutes:g}-minute file, corvanel-convert -j 2, every run on {min(CORES, os.cpu_count() or 1)} of "
          f"{os.cpu_count()} cores, {rounds} rounds; "
          f"medians of per-round ratios (MP3 192 kbit/s from lame, WMA 128 kbit/s from wmav2)")
    print(machine_line())
    print("'ffmpeg' runs with its default threads, as a user runs it; 'one-core tool' is the codec's own "
          "decoder, else ffmpeg -threads 1")
    print(f"{'format':7} {'-j 2 s':>7} {'-j 1 s':>7} {'one-core tool':17} {'tool s':>7} {'ffmpeg s':>8} "
          f"{'-j2/-j1':>8} {'-j2/tool':>8} {'-j2/ffmpeg':>10} {'cpu/ffmpeg':>10} {'-j2 MiB':>8}")
    for fmt, src in encoded.items():
        tool, tool_cmd = one_core_reference(fmt, src, ref_wav)
        results = measure({
            "j2": on_cores([convert, "-q", "-j", "2", "-o", out, src]),
            "j1": on_cores([convert, "-q", "-j", "1", "-o", out, src]),
            "tool": on_cores(tool_cmd),
            "ffmpeg": on_cores(ffmpeg_as_users_run_it(src, ref_wav)),
        }, rounds)
        walls = {n: w for n, (w, _, _) in results.items()}
        j2_cpus, j2_rss = results["j2"][1], results["j2"][2]
        med = {n: statistics.median(w) for n, w in walls.items()}
        print(f"{fmt:7} {med['j2']:7.3f} {med['j1']:7.3f} {tool:17} {med['tool']:7.3f} {med['ffmpeg']:8.3f} "
              f"{paired_ratio(walls['j2'], walls['j1']):8.2f} {paired_ratio(walls['j2'], walls['tool']):8.2f} "
              f"{paired_ratio(walls['j2'], walls['ffmpeg']):10.2f} "
              f"{paired_ratio(j2_cpus, results['ffmpeg'][1]):10.2f} {j2_rss / 1024:8.1f}")
        sys.stdout.flush()
    shutil.rmtree(folder)


# ---- An album image split by its cue sheet ----------------------------------
def cue_time(frames):
    """A cue sheet position: minutes, seconds and CD frames of 1/75 s."""
    return f"{frames // 4500:02d}:{frames // 75 % 60:02d}:{frames % 75:02d}"


def write_cue(path, image, seconds, tracks):
    """A cue sheet naming `image`, cut into `tracks` tracks of equal length,
    every third one after the first with a two-second INDEX 00 gap before it."""
    lines = ['PERFORMER "Bench"', 'TITLE "Album image"', f'FILE "{image}" WAVE']
    for n in range(1, tracks + 1):
        start = (n - 1) * seconds * 75 // tracks
        lines += [f"  TRACK {n:02d} AUDIO", f'    TITLE "Track {n:02d}"']
        if n > 1 and n % 3 == 1:
            lines.append(f"    INDEX 00 {cue_time(start - 2 * 75)}")
        lines.append(f"    INDEX 01 {cue_time(start)}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def split_section(convert, tmp, minutes, rounds, tracks=12):
    """A Monkey's Audio image split into its tracks by its cue sheet with
    -j 2 (two tracks at a time), against ffmpeg decoding the whole image
    into one WAV file with its default threads."""
    if not (os.path.exists(JMAC) and shutil.which("java")):
        print("\n(no album-image split: the APE encoder libjmac-java or java is missing)")
        return
    folder = os.path.join(tmp, "split")
    os.mkdir(folder)
    wav = os.path.join(folder, "signal.wav")
    seconds = int(minutes * 60)
    make_signal(wav, seconds)
    image = os.path.join(folder, "image.ape")
    run(["java", "-jar", JMAC, "c2", wav, image])
    os.remove(wav)
    cue = os.path.join(folder, "image.cue")
    write_cue(cue, "image.ape", seconds, tracks)
    out = os.path.join(folder, "out")
    os.mkdir(out)
    ref_wav = os.path.join(folder, "ref.wav")
    ours = {j: on_cores([convert, "-q", "-j", str(j), "-o", out, cue]) for j in (2, 1)}
    # A sheet the program misread would be timed for the wrong work.
    run(ours[2])
    made = [n for n in os.listdir(out) if n.endswith(".wav")]
    if len(made) != tracks:
        raise RuntimeError(f"the split gave {len(made)} WAV files, not {tracks}")
    results = measure({"corvanel -j 2": ours[2], "corvanel -j 1": ours[1],
                       "ffmpeg": on_cores(ffmpeg_as_users_run_it(image, ref_wav))}, rounds)
    print(f"\nA {minutes:g}-minute APE image split into {tracks} tracks by its cue sheet, "
          f"against ffmpeg decoding it whole (default threads), every run on {min(CORES, os.cpu_count() or 1)} "
          f"cores; {rounds} rounds, medians")
    print(machine_line())
    print(f"{'tool':16} {'wall s':>8} {'cpu s':>8} {'/ffmpeg':>8} {'cpu ratio':>10}")
    ff_walls, ff_cpus, _ = results["ffmpeg"]
    for name, (walls, cpus, _) in results.items():
        ratios = "" if name == "ffmpeg" else \
            f"{paired_ratio(walls, ff_walls):8.2f} {paired_ratio(cpus, ff_cpus):10.2f}"
        print(f"{name:16} {statistics.median(walls):8.3f} {statistics.median(cpus):8.3f} {ratios}")
    sys.stdout.flush()
    shutil.rmtree(folder)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--convert", default=os.path.join(os.path.dirname(__file__), "..", "build", "app", "cli",
                                                      "corvanel-convert"))
    ap.add_argument("--minutes", type=float, default=10,
                    help="length of the file converted with -j 1 against each reference (0 skips it)")
    ap.add_argument("--long-minutes", type=float, default=60)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--short-files", type=int, default=1000)
    ap.add_argument("--formats", default="flac,ogg,mpc,mp3,wma,tta,ape,wv,alac,aac,opus,aiff")
    ap.add_argument("--startup-rounds", type=int, default=20)
    ap.add_argument("--cold", action="store_true", help="drop each source from the page cache before every run")
    ap.add_argument("--segmented-minutes", type=float, default=60,
                    help="length of the file converted with -j 2 (0 skips it)")
    ap.add_argument("--split-minutes", type=float, default=60,
                    help="length of the APE album image split by its cue sheet (0 skips it)")
    ap.add_argument("--cores", type=int, default=2,
                    help="the cores the -j 2 runs and the references they are held against may use")
    args = ap.parse_args()
    global CORES
    CORES = max(1, args.cores)
    convert = os.path.abspath(args.convert)
    wanted = args.formats.split(",")

    with tempfile.TemporaryDirectory(prefix="corvanel-bench-") as tmp:
        ours_out = os.path.join(tmp, "ours")
        os.mkdir(ours_out)
        ref_wav = os.path.join(tmp, "ref.wav")
        print(machine_line())
        encoded = {}
        if args.minutes > 0:
            wav = os.path.join(tmp, "signal.wav")
            make_signal(wav, int(args.minutes * 60))
            encoded = encoders(wav, tmp, only=wanted)
            print(f"Signal: {args.minutes:g} min, 44.1 kHz stereo 16-bit; {args.rounds} rounds"
                  f"{', sources read from the disk' if args.cold else ''}; medians")
            print(f"{'format':7} {'tool':18} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'ours/tool':>10} "
                  f"{'cpu ratio':>10}")
            for fmt, src in encoded.items():
                tools = {"corvanel": [convert, "-q", "-j", "1", "-o", ours_out, src]}
                tools.update(references(fmt, src, ref_wav))
                results = measure(tools, args.rounds, src if args.cold else None)
                ours_walls, ours_cpus, _ = results["corvanel"]
                for name, (walls, cpus, rss) in results.items():
                    ratios = "" if name == "corvanel" else \
                        f"{paired_ratio(ours_walls, walls):10.2f} {paired_ratio(ours_cpus, cpus):10.2f}"
                    print(f"{fmt:7} {name:18} {statistics.median(walls):8.3f} {statistics.median(cpus):8.3f} "
                          f"{rss / 1024:9.1f} {ratios}")
                sys.stdout.flush()

        if args.startup_rounds > 0:
            one = os.path.join(tmp, "one.wav")
            make_signal(one, 1)
            one_dir = os.path.join(tmp, "one")
            os.mkdir(one_dir)
            encoded_one = encoders(one, one_dir, only=wanted)
            startup_costs(convert, encoded_one, ours_out, args.startup_rounds)

        # Memory must not grow with the length of the file.
        if args.long_minutes > 0 and encoded:
            long_wav = os.path.join(tmp, "long.wav")
            make_signal(long_wav, int(args.long_minutes * 60))
            print(f"\nPeak memory, {args.minutes:g} min against {args.long_minutes:g} min")
            long_dir = os.path.join(tmp, "long")
            os.mkdir(long_dir)
            for fmt, src in encoders(long_wav, long_dir, only=list(encoded)).items():
                short_rss = measure({"c": [convert, "-q", "-j", "1", "-o", ours_out, encoded[fmt]]}, 1)["c"][2]
                long_rss = measure({"c": [convert, "-q", "-j", "1", "-o", ours_out, src]}, 1)["c"][2]
                print(f"{fmt:7} {short_rss / 1024:7.1f} MiB  {long_rss / 1024:7.1f} MiB  "
                      f"difference {(long_rss - short_rss) / 1024:+.2f} MiB")
            os.remove(long_wav)

        if args.segmented_minutes > 0:
            segmented_section(convert, tmp, args.segmented_minutes, args.rounds, wanted)

        if args.split_minutes > 0:
            split_section(convert, tmp, args.split_minutes, args.rounds)

        # Many short files: no per-file pacing.
        if args.short_files > 0 and "flac" in wanted:
            one = os.path.join(tmp, "one.wav")
            if not os.path.exists(one):
                make_signal(one, 1)
            short_dir = os.path.join(tmp, "short")
            os.mkdir(short_dir)
            run(["flac", "-s", "-f", "-o", os.path.join(short_dir, "f0000.flac"), one])
            for i in range(1, args.short_files):
                shutil.copyfile(os.path.join(short_dir, "f0000.flac"), os.path.join(short_dir, f"f{i:04d}.flac"))
            files = sorted(os.path.join(short_dir, f) for f in os.listdir(short_dir))
            out_dir = os.path.join(tmp, "short-out")
            os.mkdir(out_dir)
            t0 = time.perf_counter()
            run([convert, "-q", "-j", "1", "-o", out_dir] + files)
            wall = time.perf_counter() - t0
            # One run alone is at the mercy of whatever else the disk is doing.
            single = statistics.median(measure({"one": [convert, "-q", "-j", "1", "-o", out_dir, files[0]]}, 5)["one"][0])
            print(f"\n{args.short_files} one-second FLAC files, -j 1: {wall:.2f} s, "
                  f"{args.short_files / wall:.0f} files/s, {1000 * wall / args.short_files:.2f} ms per file "
                  f"(one file alone, process start included, median of 5: {1000 * single:.1f} ms)")

        # The load may have changed while the run went on.
        print("\n" + machine_line())


if __name__ == "__main__":
    main()
