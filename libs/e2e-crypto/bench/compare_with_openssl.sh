#!/bin/sh
# Compares sealing 64 KiB records with libcrypto's own AES-256-GCM figure on
# this machine. The two runs alternate so that both see the same load (shared
# and virtual machines vary by a factor of two from one second to the next);
# the best and the median of each are reported.
#   compare_with_openssl.sh <build-dir> [rounds]
set -eu
build=${1:?build directory}
rounds=${2:-7}
bench="$build/bench/orvendal_e2e_crypto_bench"
ours="" ; theirs=""
i=0
while [ "$i" -lt "$rounds" ]; do
  t=$(openssl speed -evp aes-256-gcm -bytes 65536 -seconds 1 2>/dev/null |
      awk '/^AES-256-GCM/ { sub(/k$/, "", $2); print $2 * 1000 }')
  o=$("$bench" --benchmark_filter='^BM_Seal/65536$' --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
      /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])')
  theirs="$theirs $t"; ours="$ours $o"
  i=$((i + 1))
done
/usr/bin/python3 - "$ours" "$theirs" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
theirs = [float(x) for x in sys.argv[2].split()]
for name, xs in (("openssl speed", theirs), ("AeadKey::seal", ours)):
    print(f"{name:14} best {max(xs)/1e6:8.0f} MB/s   median {statistics.median(xs)/1e6:8.0f} MB/s")
print(f"ratio          best {max(ours)/max(theirs):.3f}        median {statistics.median(ours)/statistics.median(theirs):.3f}")
PY
