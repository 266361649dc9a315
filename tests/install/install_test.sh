#!/usr/bin/env bash
# Installs the library from the build tree into a fresh prefix, builds the example host against the
# installed copy with find_package and a C host with pkg-config, and runs both.
# install_test.sh SOURCE_DIR BUILD_DIR C_COMPILER [TOOLCHAIN_FILE [EMULATOR...]]: a cross build names
# its toolchain file and the emulator that runs its programs.
set -euo pipefail
source_dir=$1
build_dir=$2
c_compiler=$3
toolchain=${4:-}
runner=("${@:5}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"
test -f "$work/prefix/include/orvel_zelkor.h"
libdir=$(find "$work/prefix" -name 'liborvel_zelkor.so' -printf '%h\n' | head -n 1)
test -n "$libdir"
toolchain_flag=()
if [ -n "$toolchain" ]; then
  toolchain_flag=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  "${toolchain_flag[@]}" -DZELKOR_EXAMPLE_SOURCE="$source_dir/examples/zelkor_spot.cpp" > "$work/configure.log"
cmake --build "$work/consumer" > "$work/build.log"
LD_LIBRARY_PATH="$libdir" "${runner[@]}" "$work/consumer/zelkor-spot" -t "$source_dir/model/tokens.txt" \
  -k "$source_dir/model/keywords.txt" "$source_dir/examples/audio/sample.wav" > "$work/spot.log"
grep -q "zelkor-spot: 705 frames (7.05 s)" "$work/spot.log"
# A C host through pkg-config.
cat > "$work/host.c" <<'HOST'
#include <stdio.h>
#include "orvel_zelkor.h"
int main(void) {
  char text[ORVEL_ZELKOR_TEXT_MAX];
  if (orvel_zelkor_get_version(text) != 0) return 1;
  printf("%s\n", text);
  return 0;
}
HOST
export PKG_CONFIG_PATH="$libdir/pkgconfig"
"$c_compiler" "$work/host.c" -o "$work/host" $(pkg-config --cflags --libs orvel_zelkor)
LD_LIBRARY_PATH="$libdir" "${runner[@]}" "$work/host" | grep -q "^Tamsobrin1.0_"
echo "installed and used from $work/prefix"
