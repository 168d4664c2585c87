#!/usr/bin/env bash
# Builds git for Windows (x86_64) from Debian's source package of the installed git,
# with MinGW-w64, so the Windows test programs can run a real Windows git under wine.
#
#   scripts/build-windows-git.sh [--where] [<cache dir>]
#
# Prints the folder that holds bin/git.exe; with --where only prints where it belongs.
# The result is kept in <cache dir>/git-<Debian version> (default:
# ${XDG_CACHE_HOME:-~/.cache}/vorn) and reused while the installed git keeps its version,
# Debian's revision included; delete the folder to build it again.
# Needs: dpkg-dev, a deb-src line for Debian's main, g++-mingw-w64-x86-64-posix and
# libz-mingw-w64-dev (scripts/install-deps.sh --windows sets all of that up).
set -euo pipefail

where_only=false
if [ "${1:-}" = --where ]; then
    where_only=true
    shift
fi
cache_root=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn}
version=$(dpkg-query -W -f='${Version}' git)
target="$cache_root/git-${version#*:}"

if $where_only || [ -x "$target/bin/git.exe" ]; then
    echo "$target"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq "git=$version" >&2 &&
    dpkg-source -x ./*.dsc source >/dev/null)

# Debian's MinGW headers are lower-case; git includes three of them by their Windows spelling.
mkdir "$work/include"
ln -s /usr/x86_64-w64-mingw32/include/ntsecapi.h "$work/include/NTSecAPI.h"
ln -s /usr/x86_64-w64-mingw32/include/psapi.h "$work/include/Psapi.h"
ln -s /usr/x86_64-w64-mingw32/include/tlhelp32.h "$work/include/tlHelp32.h"

# uname_R=1.0.0 selects the plain MinGW section of git's config.mak.uname. Everything the
# tool asks of git is built into git.exe, so nothing else is built: no helpers, no
# scripts, and of the transports only the built-in ones (git, ssh, local).
make_vars=(
    uname_S=MINGW uname_M=x86_64 uname_O=MINGW uname_R=1.0.0 uname_P=x86_64 uname_V=1
    CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib
    "RC=x86_64-w64-mingw32-windres -O coff" STRIP=x86_64-w64-mingw32-strip HOST_CPU=x86_64
    prefix=/mingw64 "CFLAGS=-O2 -I$work/include"
    NO_CURL=1 NO_EXPAT=1 NO_GETTEXT=1 NO_ICONV=1 NEEDS_LIBICONV= NO_PERL=1 NO_PYTHON=1
    NO_TCLTK=1 NO_OPENSSL=1 SKIP_DASHED_BUILT_INS=YesPlease
)
make -C "$work/source" -j"$(nproc)" "${make_vars[@]}" git.exe >&2

staging="$work/staging"
mkdir -p "$staging/bin" "$staging/libexec/git-core"
x86_64-w64-mingw32-strip -o "$staging/bin/git.exe" "$work/source/git.exe"
cp "$staging/bin/git.exe" "$staging/libexec/git-core/git.exe"
zlib=$(x86_64-w64-mingw32-gcc -print-file-name=zlib1.dll)
if [ ! -f "$zlib" ]; then
    zlib=/usr/x86_64-w64-mingw32/lib/zlib1.dll
fi
cp "$zlib" "$staging/bin/"
cp "$zlib" "$staging/libexec/git-core/"

mkdir -p "$cache_root"
rm -rf "$target.partial"
mv "$staging" "$target.partial"
mv "$target.partial" "$target"
echo "$target"
