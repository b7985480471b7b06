#!/usr/bin/env bash
# pho2wav's cost as a whole process: on a long phoneme file of random symbols of a voice (90 ms
# each, one pitch point), the best user+system CPU time of 5 runs as audio seconds per CPU second,
# and the peak resident memory beside that of a one-second file. For comparison, the engine alone
# on the same lines (held in memory, samples dropped; a small driver built here with $CXX) and
# voice_bench on its own French text. Prints figures, asserts none.
#
#   bench/voice/pho2wav_bench.sh [-base VOICE] [--bin DIR] [--minutes N] [--symbols "A B ..."]
#
# VOICE is a voice name (DIR/voices/VOICE/VOICE.voice) or a path to a .voice file; its symbols are
# the names of its [phoneme X] sections unless --symbols lists them. DIR holds pho2wav,
# voice_bench and libmbrola.so (default: build/bin, the Release build of scripts/run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
voice=fr3 bin=$root/build/bin minutes=30 symbols=
while (($#)); do
  case $1 in
    -base | --base) voice=${2:?-base needs a voice}; shift 2 ;;
    --bin) bin=${2:?--bin needs a folder}; shift 2 ;;
    --minutes) minutes=${2:?--minutes needs a number}; shift 2 ;;
    --symbols) symbols=${2:?--symbols needs a list}; shift 2 ;;
    *) echo "usage: $0 [-base VOICE] [--bin DIR] [--minutes N] [--symbols \"A B ...\"]" >&2; exit 2 ;;
  esac
done
die() { echo "pho2wav_bench: $*" >&2; exit 2; }
[[ -x $bin/pho2wav ]] || die "no pho2wav in $bin; build a Release tree or give --bin DIR"
[[ -x /usr/bin/time ]] || die "needs GNU time as /usr/bin/time (package 'time')"
if [[ $voice == *.voice ]]; then voiceFile=$voice; else voiceFile=$bin/voices/$voice/$voice.voice; fi
if [[ -z $symbols ]]; then
  [[ -r $voiceFile ]] || die "cannot read $voiceFile; give -base a voice name or a .voice path"
  symbols=$(sed -n 's/^\[phoneme \([^]]*\)\]$/\1/p' "$voiceFile" | tr '\n' ' ')
fi
[[ -n ${symbols// /} ]] || die "no [phoneme X] sections in $voiceFile; list the symbols with --symbols"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# SECONDS of random symbols, 90 ms each with one pitch point, from a fixed seed.
generate() {
  awk -v seconds="$1" -v symbols="$symbols" 'BEGIN {
    n = split(symbols, s, " "); srand(12345)
    for (i = 0; i < seconds * 1000 / 90; ++i) print s[1 + int(rand() * n)], 90, 50, 120
  }'
}
generate $((minutes * 60)) >"$work/long.pho"
generate 1 >"$work/short.pho"

# One run: "user+system maxRSS_kB minor_faults"; the WAV's audio seconds in $work/seconds.
run() {
  /usr/bin/time -f '%U %S %M %R' -o "$work/time" "$bin/pho2wav" -base "$voice" "$1" "$work/out.wav" \
    2>"$work/err" || die "pho2wav failed on $1 (unknown symbols? use --symbols): $(head -1 "$work/err")"
  local dataBytes
  dataBytes=$(od --endian=little -An -tu4 -j40 -N4 "$work/out.wav" | tr -d ' ')
  local rate
  rate=$(od --endian=little -An -tu4 -j24 -N4 "$work/out.wav" | tr -d ' ')
  awk -v b="$dataBytes" -v r="$rate" 'BEGIN { printf "%.3f\n", b / 2 / r }' >"$work/seconds"
  tail -1 "$work/time" | awk '{ printf "%.3f %d %d\n", $1 + $2, $3, $4 }'
}

# Best CPU time, largest peak RSS and fault count over 5 runs of FILE.
measure() {
  for _ in 1 2 3 4 5; do run "$1"; done |
    sort -n | awk 'NR == 1 { cpu = $1 } { if ($2 > rss) rss = $2; if ($3 > f) f = $3 }
                   END { print cpu, rss, f }'
}

measure "$work/long.pho" >"$work/long.figures"
read -r longCpu longRss longFaults <"$work/long.figures"
longSeconds=$(cat "$work/seconds")
measure "$work/short.pho" >"$work/short.figures"
read -r shortCpu shortRss shortFaults <"$work/short.figures"
# The same run with OUT "-" sent to /dev/null: what the WAV file itself costs (the system's
# writing of the bytes) is the difference.
nullCpu=$(for _ in 1 2 3 4 5; do
  /usr/bin/time -f '%U %S' -o "$work/time" "$bin/pho2wav" -base "$voice" "$work/long.pho" - \
    >/dev/null 2>"$work/err" || die "pho2wav failed writing to /dev/null: $(head -1 "$work/err")"
  tail -1 "$work/time" | awk '{ printf "%.3f\n", $1 + $2 }'
done | sort -n | head -1)
echo "pho2wav, voice $voice: $(wc -l <"$work/long.pho") phonemes, $longSeconds s of audio"
awk -v a="$longSeconds" -v c="$longCpu" 'BEGIN {
  printf "  whole process: %.2f s user+system (best of 5) = %.0f audio seconds per CPU second\n", c, a / c }'
awk -v a="$longSeconds" -v c="$nullCpu" 'BEGIN {
  printf "  the same to /dev/null (OUT -): %.2f s = %.0f audio seconds per CPU second\n", c, a / c }'
awk -v l="$longRss" -v s="$shortRss" -v lf="$longFaults" -v sf="$shortFaults" -v sc="$shortCpu" 'BEGIN {
  printf "  peak RSS: %.1f MB on %d min, %.1f MB on 1 s (difference %+.2f MB)\n", l / 1024, '"$minutes"', s / 1024, (l - s) / 1024
  printf "  minor page faults: %d on %d min, %d on 1 s; start-up CPU (1 s file): %.2f s\n", lf, '"$minutes"', sf, sc }'

# The engine alone: the same lines already in memory, write_MBR and readtype_MBR only, best CPU
# time of 5 runs; what pho2wav would cost if reading, writing and start-up were free. Its peak
# RSS is the floor for pho2wav's on the same lines: a voice may page its data in as symbols and
# symbol pairs first occur, which a one-second file does not show.
engineAlone() {
  "${CXX:-c++}" -O2 -std=c++20 -x c++ - -o "$work/engine_alone" -ldl <<'EOF' || return 1
#include <dlfcn.h>
#include <sys/resource.h>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>
static double cpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
int main(int, char** argv) {  // LIBRARY VOICE FILE
  void* h = dlopen(argv[1], RTLD_NOW);
  if (!h) return 1;
  auto init = reinterpret_cast<int (*)(char*)>(dlsym(h, "init_MBR"));
  auto write = reinterpret_cast<int (*)(char*)>(dlsym(h, "write_MBR"));
  auto flush = reinterpret_cast<int (*)()>(dlsym(h, "flush_MBR"));
  auto read = reinterpret_cast<int (*)(void*, int, int)>(dlsym(h, "readtype_MBR"));
  auto reset = reinterpret_cast<int (*)()>(dlsym(h, "reset_MBR"));
  auto freq = reinterpret_cast<int (*)()>(dlsym(h, "getFreq_MBR"));
  if (!init || !write || !flush || !read || !reset || !freq || init(argv[2]) != 0) return 1;
  // Every line, '\n' and NUL-terminated, in one block: little memory of its own beside the engine.
  std::string text;
  std::vector<size_t> starts;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) {
    starts.push_back(text.size());
    text += line + '\n' + '\0';
  }
  double best = 1e9;
  long samples = 0;
  short buffer[4096];
  for (int run = 0; run < 5; ++run) {
    reset();
    samples = 0;
    const double start = cpu();
    for (size_t start : starts) {
      write(text.data() + start);
      for (int n; (n = read(buffer, 4096, 0)) > 0;) samples += n;
    }
    flush();
    for (int n; (n = read(buffer, 4096, 0)) > 0;) samples += n;
    best = std::min(best, cpu() - start);
  }
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %.3f %ld\n", best, double(samples) / freq(), usage.ru_maxrss);
}
EOF
  "$work/engine_alone" "$bin/libmbrola.so" "$voice" "$work/long.pho"
}
if engineAlone >"$work/engine.figures" &&
  read -r engineCpu engineSeconds engineRss <"$work/engine.figures"; then
  awk -v c="$engineCpu" -v a="$engineSeconds" -v pc="$longCpu" -v pa="$longSeconds" \
    -v r="$engineRss" -v pr="$longRss" 'BEGIN {
    printf "engine alone, same lines: %.2f s (best of 5) = %.0f audio seconds per CPU second;", c, a / c
    printf " pho2wav runs at %.0f%% of it\n", 100 * (pa / pc) / (a / c)
    printf "  its peak RSS: %.1f MB (pho2wav: %+.2f MB)\n", r / 1024, (pr - r) / 1024 }'
else
  echo "engine alone, same lines: not measured (needs a C++ compiler as \$CXX or c++)"
fi
if [[ -x $bin/voice_bench ]]; then
  echo "engine alone (voice_bench $voice, its own three-minute text):"
  "$bin/voice_bench" "$voice" | sed 's/^/  /'
fi
