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
log=$apt_dir/apt.log
if ! apt-get "${opts[@]}" update > "$log" 2>&1; then
  cat "$log" >&2; echo "fetch-zlib: the package sources could not be read" >&2; exit 1
fi
mapfile -t versions < <(apt-cache "${opts[@]}" showsrc zlib | sed -n 's/^Version: //p' | sort -u -r -V)
# The version of the machine's own zlib package comes first; the others, newest first, only if that one
# cannot be had (a mirror may list source versions it does not serve). apt's messages are kept in the
# log and shown only when no version could be fetched.
own=""
for p in zlib1g-dev zlib1g; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    own=$(dpkg-query -W -f='${source:Version}' "$p"); break
  fi
done
ordered=()
[ -n "$own" ] && printf '%s\n' "${versions[@]}" | grep -qxF "$own" && ordered+=("$own")
for v in "${versions[@]}"; do [ "$v" = "$own" ] || ordered+=("$v"); done
taken=""
for v in "${ordered[@]}"; do
  if (cd "$apt_dir/work" && apt-get "${opts[@]}" source --download-only "zlib=$v" >> "$log" 2>&1); then taken=$v; break; fi
  rm -f "$apt_dir"/work/*
done
if [ -z "$taken" ]; then
  cat "$log" >&2; echo "fetch-zlib: no zlib source package could be fetched" >&2; exit 1
fi
if [ "$taken" = "$own" ]; then
  echo "fetch-zlib: zlib source $taken, the version of this machine's zlib package" >&2
elif [ -n "$own" ]; then
  echo "fetch-zlib: zlib source $taken (this machine's zlib package is $own, whose source could not be fetched)" >&2
else
  echo "fetch-zlib: zlib source $taken (no zlib package installed here to match)" >&2
fi
dsc=$(ls "$apt_dir"/work/zlib_*.dsc | head -n 1)
rm -rf "$cache/zlib.tmp"
dpkg-source --no-check -x "$dsc" "$cache/zlib.tmp" >> "$log" 2>&1 || { cat "$log" >&2; exit 1; }
rm -rf "$cache/zlib"; mv "$cache/zlib.tmp" "$cache/zlib"
rm -rf "$apt_dir"
echo "$cache/zlib"
