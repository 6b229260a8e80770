#!/usr/bin/env bash
# The README's several-machines recipe on this machine: GNU parallel hands
# NUL-separated chunks of one file list to corvanel-convert --files-from -,
# two at a time (-j 2 standing for the machines), each job writing its own
# --report file. The batch is killed with SIGKILL half-way, then run again
# whole with -n; afterwards every output must hold its source's PCM, every
# output that survived the kill must be untouched by the rerun, and the merged
# reports must show each file converted once. Names with a space, a newline
# and non-ASCII letters go through the whole pipeline.
#   tests/parallel-recipe.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
convert=$PWD/$build/app/cli/corvanel-convert
fixtures=$PWD/tests/fixtures

fail() { echo "parallel-recipe: FAILED: $*" >&2; exit 1; }
note() { echo "parallel-recipe: $*"; }

[ -x "$convert" ] || fail "$convert is not built"
if ! "$convert" --help | grep -q -- '--files-from'; then
  echo "parallel-recipe: ******** SKIPPED: $convert --help lists no --files-from;" \
    "the recipe needs --files-from, -0, -n and --report ********" >&2
  exit 0
fi

# The processes of a session, zombies left out.
living() { ps -o pid=,stat= -s "$1" 2>/dev/null | awk '$2 !~ /^Z/ { print $1 }'; }

work=$(mktemp -d)
session=""
cleanup() {
  if [ -n "$session" ]; then
    for pid in $(living "$session"); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The library: albums of long FLAC files (sox pink noise, encoded by flac, so
# that a conversion lasts long enough to be cut by the kill) and the committed
# TTA and Monkey's Audio fixtures, whose source is platform/src16s.wav.
library=$work/library
mkdir -p "$library" "$work/reports"
sox -q -n -r 44100 -c 2 -b 16 "$work/long.wav" synth 6 pinknoise
flac -s --force -o "$work/long.flac" "$work/long.wav"
albums=("one" "two words" $'new\nline' "ünïcode" "five" "six")
for album in "${albums[@]}"; do
  mkdir -p "$library/$album/disc 1"
  for track in 1 2 3 4 5; do
    cp "$work/long.flac" "$library/$album/disc 1/track $track.flac"
  done
  cp "$fixtures/platform/tta16s.tta" "$library/$album/short.tta"
  cp "$fixtures/platform/mac16s.ape" "$library/$album/it's.ape"
done
find "$library" -type f \( -name '*.flac' -o -name '*.tta' -o -name '*.ape' \) -print0 | sort -z >"$work/list"
total=$(tr -cd '\0' <"$work/list" | wc -c)

# One batch: the recipe's command, with parallel -j 2 over chunks of 4 names.
batch() {  # RUN-LABEL, the list on standard input
  parallel -j 2 --pipe --recend '\0' -N 4 \
    "$convert -q -n -0 --files-from - --report $work/reports/$1-{#}.jsonl"
}
outputs() { find "$library" -name '*.wav' -printf x | wc -c; }

# The first run gets two thirds of the list, so it cannot end the batch, and
# is killed with everything it started (its session) once a third of the
# outputs exist. (A pipe kept open would not do: parallel --pipe waits for a
# whole block before it starts a job.)
head -z -n $((total * 2 / 3)) "$work/list" >"$work/first-list"
export convert work
setsid bash -c "$(declare -f batch); batch first" <"$work/first-list" &
session=$!
[ "$(ps -o sid= -p "$session" | tr -d ' ')" = "$session" ] || fail "the first run is not a session of its own"
for _ in $(seq 1200); do [ "$(outputs)" -ge $((total / 3)) ] && break; sleep 0.05; done
[ "$(outputs)" -ge $((total / 3)) ] || fail "the first run made only $(outputs) of $total outputs in a minute"
# Until none is left: parallel may start a job between the listing and the kill.
while pids=$(living "$session") && [ -n "$pids" ]; do
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
done
wait "$session" 2>/dev/null || true
session=""
parts=$(find "$library" -name '.*.part' -printf x | wc -c)
note "killed the first run with $(outputs) of $total outputs made ($parts conversions cut)"

# What survived the kill, to see the rerun leave it alone.
python3 - "$library" "$work/survivors.json" <<'PY'
import json, os, sys
lib, out = sys.argv[1:]
found = {}
for folder, _, files in os.walk(lib):
    for f in files:
        if f.endswith(".wav"):
            st = os.stat(os.path.join(folder, f))
            found[os.path.join(folder, f)] = [st.st_ino, st.st_mtime_ns]
json.dump(found, open(out, "w"))
PY

# Its status is not the verdict (files kept by -n count as skipped); the
# reports and the outputs are.
status=0
batch second <"$work/list" || status=$?
note "ran the whole list again with -n (parallel's status $status)"

python3 - "$work/list" "$work/survivors.json" "$work/reports" "$work/long.wav" \
    "$fixtures/platform/src16s.wav" <<'PY'
import collections, glob, json, os, sys, wave
names, survivors, reports, long_wav, short_wav = sys.argv[1:]
sources = [n.decode() for n in open(names, "rb").read().split(b"\0") if n]
survivors = json.load(open(survivors))
faults = []

def frames(path):
    with wave.open(path) as w:
        return (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.readframes(w.getnframes()))

want = {".flac": frames(long_wav), ".tta": frames(short_wav), ".ape": frames(short_wav)}
for src in sources:
    out = src + ".wav"
    if not os.path.exists(out):
        faults.append(f"no output for {src!r}")
    elif frames(out) != want[os.path.splitext(src)[1]]:
        faults.append(f"{out!r} does not hold its source's PCM")
for out, (ino, mtime) in survivors.items():
    st = os.stat(out)
    if [st.st_ino, st.st_mtime_ns] != [ino, mtime]:
        faults.append(f"{out!r}, complete before the rerun, was written again")

# Every report line whole, with its fields; each file converted once over
# both runs; in the rerun, a survivor skipped and every other file converted.
converted = collections.Counter()
rerun = collections.defaultdict(list)
for path in sorted(glob.glob(os.path.join(reports, "*.jsonl"))):
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        try:
            entry = json.loads(line)
        except ValueError:
            faults.append(f"{path}:{number}: not a JSON line: {line!r}")
            continue
        missing = {"source", "destination", "status", "message", "samples", "seconds"} - entry.keys()
        if missing:
            faults.append(f"{path}:{number}: lacks {sorted(missing)}")
            continue
        if entry["source"] not in sources:
            faults.append(f"{path}:{number}: a source not in the list: {entry['source']!r}")
        if entry["status"] == "converted":
            converted[entry["source"]] += 1
        if os.path.basename(path).startswith("second-"):
            rerun[entry["source"]].append(entry["status"])
for src in sources:
    if converted[src] > 1:
        faults.append(f"{src!r} converted {converted[src]} times")
    survived = src + ".wav" in survivors
    if rerun[src] != (["skipped"] if survived else ["converted"]):
        faults.append(f"{src!r} ({'complete' if survived else 'not complete'} after the kill) "
                      f"has rerun statuses {rerun[src]}")
lost = [s for s in sources if s + ".wav" in survivors and converted[s] == 0]
for fault in faults:
    print("parallel-recipe: FAILED:", fault, file=sys.stderr)
if faults:
    sys.exit(1)
print(f"parallel-recipe: {len(sources)} files, each output right and converted once "
      f"({len(survivors)} before the kill, {len(lost)} of them renamed in place just before "
      f"the kill wrote their report line); merged reports consistent")
PY
