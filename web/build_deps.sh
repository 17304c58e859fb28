#!/bin/sh
# Compiles zlib and libdeflate, from the Debian sources that fetch_sources.sh
# unpacked in SRC, into static WebAssembly libraries under PREFIX (lib/,
# include/ and pkg-config files), with emcc. Only the parts the library
# calls: zlib's in-memory (de)compression, libdeflate's whole library (its
# CPU-specific files compile to nothing for WebAssembly).
#   web/build_deps.sh SRC PREFIX
set -eu
src=$(cd "$1" && pwd)
prefix=$2
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/obj/z" "$prefix/obj/deflate"
prefix=$(cd "$prefix" && pwd)
cflags="-O2 -w"

build() {  # name, source folder, include flags, files...
  name=$1 from=$2 inc=$3
  shift 3
  objs=""
  for f in "$@"; do
    o="$prefix/obj/$name/$(echo "$f" | tr / _).o"
    # shellcheck disable=SC2086
    emcc $cflags $inc -c "$from/$f" -o "$o"
    objs="$objs $o"
  done
  rm -f "$prefix/lib/lib$name.a"
  # shellcheck disable=SC2086
  emar rcs "$prefix/lib/lib$name.a" $objs
}

z="$src/zlib"
build z "$z" "-I$z -DHAVE_UNISTD_H" adler32.c compress.c crc32.c deflate.c infback.c inffast.c inflate.c \
  inftrees.c trees.c uncompr.c zutil.c
cp "$z/zlib.h" "$z/zconf.h" "$prefix/include/"
zver=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$z/zlib.h")

d="$src/libdeflate"
build deflate "$d" "-I$d" lib/adler32.c lib/crc32.c lib/deflate_compress.c lib/deflate_decompress.c \
  lib/gzip_compress.c lib/gzip_decompress.c lib/utils.c lib/zlib_compress.c lib/zlib_decompress.c
cp "$d/libdeflate.h" "$prefix/include/"
dver=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[ \t]*"\(.*\)"/\1/p' "$d/libdeflate.h")

for p in "zlib z $zver" "libdeflate deflate $dver"; do
  set -- $p
  cat > "$prefix/lib/pkgconfig/$1.pc" <<PC
prefix=$prefix
Name: $1
Description: $1 for WebAssembly
Version: $3
Libs: -L\${prefix}/lib -l$2
Cflags: -I\${prefix}/include
PC
done
