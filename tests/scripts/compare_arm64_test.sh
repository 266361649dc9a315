#!/usr/bin/env bash
# scripts/compare-arm64 finds what differs: the host tree compared with itself agrees, and with a
# runner that changes one byte of one traced tensor, or adds a line to zelkor-spot's report, it does
# not, and names the difference.
#   compare_arm64_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
compare=$source_dir/scripts/compare-arm64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # expect NAME STATUS TEXT RUNNER...: the comparison exits STATUS and prints TEXT
  local name=$1 status=$2 text=$3
  shift 3
  "$compare" "$build_dir" "$build_dir" "$@" > "$work/out" 2>&1
  local got=$?
  if [ "$got" -ne "$status" ] || ! grep -qF -- "$text" "$work/out"; then
    echo "FAILED: $name: exit $got (expected $status), output:"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

# Runs the program; then changes byte 5 of chunk 2's encoder_out in encoder-trace's output folder.
cat > "$work/flip-byte" <<'RUNNER'
#!/usr/bin/env bash
"$@" || exit
file=${5:-}/chunk2_encoder_out.bin
if [ -f "$file" ]; then
  byte=$(od -An -tx1 -j4 -N1 "$file" | tr -d ' ')
  printf "\\x$(printf '%02x' $((0x$byte ^ 1)))" | dd of="$file" bs=1 seek=4 conv=notrunc status=none
fi
RUNNER
# Runs the program; zelkor-spot (no output folder) reports one more line.
cat > "$work/extra-line" <<'RUNNER'
#!/usr/bin/env bash
"$@" || exit
[ -d "${5:-}" ] || echo "    1.00 s -     2.00 s  invented                       score 0.5000"
RUNNER
chmod +x "$work/flip-byte" "$work/extra-line"

expect "the same tree agrees" 0 "files identical" env
expect "a changed byte is found" 1 "chunk 2: 1 tensor(s) differ: encoder_out" "$work/flip-byte"
expect "a changed report is found" 1 ">     1.00 s -     2.00 s  invented" "$work/extra-line"
echo "$((3 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
