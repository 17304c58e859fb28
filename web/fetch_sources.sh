#!/bin/sh
# Fetches and unpacks Debian's source packages of zlib and libdeflate into
# DIR (the WebAssembly build compiles them itself: Debian's emscripten has a
# frozen cache and no ports). apt works from a private source list made from
# the system's own main suite, with deb-src added; the system's lists stay as
# they are. A package already unpacked in DIR is kept.
#   web/fetch_sources.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
need=""
for p in zlib libdeflate; do
  [ -f "$dir/$p.unpacked" ] || need="$need $p"
done
[ -z "$need" ] && exit 0

apt="$dir/apt"
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/etc"
list="$apt/etc/sources.list"
: > "$list"
# deb822 files first (the default of bookworm and later), then one-line lists.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v out="$list" '
    function flush() {
      if (uris != "" && suites != "") {
        n = split(suites, s, " ")
        for (i = 1; i <= n; i++)
          if (s[i] !~ /-security$/ && s[i] !~ /-updates$/ && s[i] !~ /-backports$/)
            print "deb-src" (key != "" ? " [signed-by=" key "]" : "") " " uris " " s[i] " main" >> out
      }
      uris = suites = key = ""
    }
    /^[ \t]*$/ { flush(); next }
    /^URIs:/ { uris = $2 }
    /^Suites:/ { $1 = ""; suites = $0 }
    /^Signed-By:/ { key = $2 }
    END { flush() }' "$f"
done
if [ -f /etc/apt/sources.list ]; then
  awk '$1 == "deb" && $0 !~ /-security|-updates|-backports/ { $1 = "deb-src"; print }' /etc/apt/sources.list >> "$list"
fi
if [ ! -s "$list" ]; then
  echo "fetch_sources.sh: no Debian suite found in the system's apt sources" >&2
  exit 1
fi
opts="-o Dir::Etc::SourceList=$list -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists=$apt/lists
      -o Dir::Cache::Archives=$apt/archives -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root"
echo "Fetching Debian source packages:$need"
# shellcheck disable=SC2086
apt-get -qq $opts update
for p in $need; do
  rm -rf "$dir/$p" "$dir/$p.fetch"
  mkdir -p "$dir/$p.fetch"
  # shellcheck disable=SC2086
  (cd "$dir/$p.fetch" && apt-get -qq $opts source --download-only "$p" >/dev/null)
  dsc=$(ls "$dir/$p.fetch"/*.dsc)
  dpkg-source --no-check -x "$dsc" "$dir/$p" >/dev/null
  rm -rf "$dir/$p.fetch" "$dir"/"$p"_*
  touch "$dir/$p.unpacked"
done
