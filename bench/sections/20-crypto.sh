# Data cipher throughput and RSA per-operation cost against `openssl speed` on the same machine.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

work="$KORVANE_BENCH_WORK/crypto"
mkdir -p "$work"

# Google Benchmark: repetitions interleaved at random, so load from other processes falls on
# all cases alike. Times are CPU time, as `openssl speed` reports (user time).
"$KORVANE_BENCH" --benchmark_filter='BM_(CipherEncrypt|CipherEncryptInto|EvpAes256CtrReference|FreshBytes)/' \
  --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$work/cipher.json" --benchmark_out_format=json >/dev/null
# Alone in its process, so that the peak resident size it reports is its own.
"$KORVANE_BENCH" --benchmark_filter='BM_CipherEncryptStream' --benchmark_repetitions=3 \
  --benchmark_out="$work/stream.json" --benchmark_out_format=json >/dev/null
"$KORVANE_BENCH" --benchmark_filter='BM_(CreateDigest|VerifyDigest|PubEncrypt|PrvDecrypt)' \
  --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_out="$work/rsa.json" --benchmark_out_format=json >/dev/null

# `openssl speed -mr` prints "+F:<n>:AES-256-CTR:<bytes per second>" and
# "+F2:<n>:4096:<signs per second>:<verifies per second>"; three runs of each, median kept.
for run in 1 2 3; do
  openssl speed -mr -seconds 2 -evp aes-256-ctr -bytes 16384 2>/dev/null | grep '^+F:' >>"$work/aes16k"
  openssl speed -mr -seconds 2 -evp aes-256-ctr -bytes 67108864 2>/dev/null | grep '^+F:' >>"$work/aes64m"
  openssl speed -mr -seconds 2 rsa4096 2>/dev/null | grep '^+F2:' >>"$work/rsa"
done

python3 - "$work" <<'EOF'
import json, statistics, sys
work = sys.argv[1]

def medians(name):
    out = {}
    for b in json.load(open(f"{work}/{name}.json"))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b
    return out

def col(path, index):
    return statistics.median(float(l.strip().split(":")[index]) for l in open(path) if l.strip())

cipher = medians("cipher")
rsa = medians("rsa")
gb = lambda rate: rate / 1e9
print("## Cryptography: data cipher and RSA operations")
print()
print("CPU time medians. Cipher: 9 interleaved repetitions (Google Benchmark, `$KORVANE_BENCH`);")
print("OpenSSL: median of 3 runs of `openssl speed -mr -seconds 2 -evp aes-256-ctr -bytes N` and")
print("`openssl speed -mr -seconds 2 rsa4096`, which encrypt one reused buffer in place. The")
print("in-process reference runs that same loop (one `EVP_EncryptUpdate` over a reused buffer)")
print("under the benchmark's own clock.")
print()
print("| call | size | korvane GB/s | `openssl speed` GB/s | share | in-process reference GB/s | share |")
print("|---|---|---|---|---|---|---|")
for call, bench in (("`encrypt` (new result)", "BM_CipherEncrypt"),
                    ("`encrypt_into` (reused buffer)", "BM_CipherEncryptInto")):
    for size, label, ref in ((16384, "16 KiB", "aes16k"), (67108864, "64 MiB", "aes64m")):
        ours = cipher[f"{bench}/{size}"]["bytes_per_second"]
        inproc = cipher[f"BM_EvpAes256CtrReference/{size}"]["bytes_per_second"]
        speed = col(f"{work}/{ref}", 3)
        print(f"| {call} | {label} | {gb(ours):.2f} | {gb(speed):.2f} | {100 * ours / speed:.0f}% "
              f"| {gb(inproc):.2f} | {100 * ours / inproc:.0f}% |")
fresh = cipher["BM_FreshBytes/67108864"]
print()
print(f"A fresh 64 MiB `Bytes` (allocation and zeroing only, no encryption): "
      f"{fresh['cpu_time'] / 1e6:.1f} ms CPU ({gb(fresh['bytes_per_second']):.2f} GB/s).")
stream = medians("stream")["BM_CipherEncryptStream/1073741824"]
print(f"`encrypt_stream` (randomised) of 1 GiB from an in-memory source to a discarding sink: "
      f"{gb(stream['bytes_per_second']):.2f} GB/s; peak resident size grew by "
      f"{stream['peak_rss_growth_kib']:.0f} KiB over the run.")
print()
sign_s, verify_s = col(f"{work}/rsa", 3), col(f"{work}/rsa", 4)
print("| RSA-4096 operation | korvane µs/op | `openssl speed rsa4096` µs/op | ratio |")
print("|---|---|---|---|")
for name, label, per_s, ref in (
        ("BM_CreateDigest", "`create_digest` (SHA-512, PKCS#1 v1.5)", sign_s, "sign"),
        ("BM_VerifyDigest", "`verify_digest`", verify_s, "verify"),
        ("BM_PubEncrypt", "`pub_encrypt` (OAEP, 64 bytes)", verify_s, "verify"),
        ("BM_PrvDecrypt", "`prv_decrypt` (OAEP)", sign_s, "sign")):
    ours = rsa[name]["cpu_time"]  # microseconds (the benchmarks' unit)
    theirs = 1e6 / per_s
    print(f"| {label} | {ours:.0f} | {theirs:.0f} ({ref}) | {ours / theirs:.2f} |")
print()
print("OAEP has no column of its own in `openssl speed` 3.0: encryption is a public-key")
print("operation like verify, decryption a private-key operation like sign.")
EOF
