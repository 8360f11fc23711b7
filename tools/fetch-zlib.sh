#!/usr/bin/env bash
# Fetches and unpacks Debian's zlib source package into third_party/cache/zlib (once; later runs
# reuse it). The source entries are derived from this machine's own package sources (each "deb"
# entry becomes a "deb-src" entry) in a private apt state, so the system's apt set-up is untouched.
# Usage: fetch-zlib.sh CACHE_DIR   -> prints the unpacked source directory.
set -euo pipefail
cache=${1:?cache dir}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
if [ -f "$cache/zlib/inflate.c" ]; then echo "$cache/zlib"; exit 0; fi

apt_dir=$cache/apt
rm -rf "$apt_dir"; mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/work"

# One-line sources.list entries.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$f" >> "$apt_dir/parts/derived.list"
done
# deb822 .sources entries: keep every stanza that has "deb" among its types, with Types: deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN{RS=""; ORS="\n\n"}
       { keep=0; out="";
         n=split($0, lines, "\n");
         for (i=1;i<=n;i++) {
           l=lines[i];
           if (l ~ /^Types:/) { if (l ~ /[[:space:]]deb([[:space:]]|$)/) keep=1; l="Types: deb-src" }
           if (l ~ /^Enabled:[[:space:]]*no/) keep=0;
           out=out l "\n" }
         if (keep) print out }' "$f" > "$apt_dir/parts/$(basename "$f")"
done

opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/parts"
      -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
      -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq)
apt-get "${opts[@]}" update >&2
# Some mirrors serve only part of the source versions they list: try each, newest first.
mapfile -t versions < <(apt-cache "${opts[@]}" showsrc zlib | sed -n 's/^Version: //p' | sort -u -r -V)
fetched=0
for v in "${versions[@]}"; do
  if (cd "$apt_dir/work" && apt-get "${opts[@]}" source --download-only "zlib=$v" >&2); then fetched=1; break; fi
  rm -f "$apt_dir"/work/*
done
[ "$fetched" = 1 ] || { echo "fetch-zlib: no zlib source package could be fetched" >&2; exit 1; }
dsc=$(ls "$apt_dir"/work/zlib_*.dsc | head -n 1)
rm -rf "$cache/zlib.tmp"
dpkg-source --no-check -x "$dsc" "$cache/zlib.tmp" >&2
rm -rf "$cache/zlib"; mv "$cache/zlib.tmp" "$cache/zlib"
rm -rf "$apt_dir"
echo "$cache/zlib"
