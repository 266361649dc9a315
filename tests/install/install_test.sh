#!/usr/bin/env bash
# Installs the library from the build tree into a fresh prefix, builds the example host against the
# installed copy with find_package, runs the installed zelkor-spot (from a moved prefix, with its
# installed model files) and builds and runs the README's C host with pkg-config.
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
# The installed zelkor-spot finds the installed library and model files from its own place, also
# once the prefix is moved; the installed zelkor-keyword makes a keyword line.
mv "$work/prefix" "$work/moved"
libdir=${libdir/"$work/prefix"/"$work/moved"}
"${runner[@]}" "$work/moved/bin/zelkor-spot" "$source_dir/examples/audio/sample.wav" > "$work/installed.log"
detections=$(grep -Eo ' s  (alexa|computer|jarvis) ' "$work/installed.log" | awk '{print $2}' | tr '\n' ' ')
if [ "$detections" != "alexa computer jarvis " ]; then
  echo "the installed zelkor-spot found: $detections"; cat "$work/installed.log"; exit 1
fi
if command -v espeak-ng > /dev/null; then
  "$work/moved/bin/zelkor-keyword" "hey computer" | grep -q " @hey computer$"
fi
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# A cross compiler (aarch64-linux-gnu-gcc) has its own pkg-config, which knows the target's libraries.
pkg_config=pkg-config
compiler_name=$(basename "$c_compiler")
if [ "$compiler_name" != "${compiler_name%-gcc*}" ] && command -v "${compiler_name%gcc*}pkg-config" > /dev/null; then
  pkg_config="${compiler_name%gcc*}pkg-config"
fi
test -f "$("$pkg_config" --variable=pkgdatadir orvel_zelkor)/keywords.txt"
# A C host through pkg-config: the README's own example (its first C block).
awk '/^```c$/ {on = 1; next} on && /^```$/ {exit} on' "$source_dir/README.md" > "$work/spot.c"
test -s "$work/spot.c"
"$c_compiler" -Wall -Werror "$work/spot.c" -o "$work/spot" $("$pkg_config" --cflags --libs orvel_zelkor sndfile)
data=$("$pkg_config" --variable=pkgdatadir orvel_zelkor)
LD_LIBRARY_PATH="$libdir" "${runner[@]}" "$work/spot" "$data/tokens.txt" "$data/keywords.txt" \
  "$source_dir/examples/audio/sample.wav" > "$work/c_host.log"
if [ "$(grep -Eo '^(alexa|computer|jarvis) ' "$work/c_host.log" | tr -d '\n')" != "alexa computer jarvis " ]; then
  echo "the README's C host printed:"; cat "$work/c_host.log"; exit 1
fi
echo "installed and used from $work/moved"
