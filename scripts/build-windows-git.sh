#!/usr/bin/env bash
# Builds git for Windows (x86_64) from Debian's source package of the installed git,
# with MinGW-w64, so the Windows test programs can run a real Windows git under wine.
# Its HTTP transport comes from Debian's source of curl, built as a static library on
# Windows' own TLS (schannel), with nothing but HTTP and HTTPS.
#
#   scripts/build-windows-git.sh [--where] [<cache dir>]
#
# Prints the folder that holds bin/git.exe; with --where only prints where it belongs.
# curl is kept in <cache dir>/curl-<Debian version> and git in
# <cache dir>/git-<Debian version>-curl-<Debian version> (default cache dir:
# ${XDG_CACHE_HOME:-~/.cache}/vorn); each is reused while the versions stay, Debian's
# revisions included. curl's version is the installed libcurl's while Debian still
# offers its source, else the newest Debian offers. Delete a folder to build it again.
# Needs: dpkg-dev, a deb-src line for Debian's main, g++-mingw-w64-x86-64-posix,
# libz-mingw-w64-dev, cmake and ninja-build (scripts/install-deps.sh --windows sets
# all of that up).
set -euo pipefail

where_only=false
if [ "${1:-}" = --where ]; then
    where_only=true
    shift
fi
cache_root=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn}
git_version=$(dpkg-query -W -f='${Version}' git)

curl_version=$(dpkg-query -W -f='${source:Version}' libcurl3-gnutls 2>/dev/null || true)
offered=$(apt-cache showsrc curl 2>/dev/null | sed -n 's/^Version: //p' || true)
if [ -n "$offered" ] && ! grep -qxF -- "$curl_version" <<<"$offered"; then
    curl_version=
    for candidate in $offered; do
        if [ -z "$curl_version" ] || dpkg --compare-versions "$candidate" gt "$curl_version"; then
            curl_version=$candidate
        fi
    done
fi
if [ -z "$curl_version" ]; then
    echo "no version of curl installed or offered as source" >&2
    exit 1
fi
curl_dir="$cache_root/curl-${curl_version#*:}"
target="$cache_root/git-${git_version#*:}-curl-${curl_version#*:}"

if $where_only || [ -x "$target/bin/git.exe" ]; then
    echo "$target"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache_root"
jobs=$(nproc)

# Debian's source of a package at a version, unpacked with its patches into $work/<name>.
unpack_source() {
    mkdir "$work/$1-download"
    (cd "$work/$1-download" && apt-get source --download-only -qq "$1=$2" >&2 &&
        dpkg-source -x ./*.dsc "$work/$1" >/dev/null)
}

if [ ! -f "$curl_dir/lib/libcurl.a" ]; then
    began=$SECONDS
    unpack_source curl "$curl_version"
    # Debian's last two patches rename the library for its other TLS flavours, in the
    # autotools files only; CMake builds the plain libcurl.
    curl_options=(
        -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
        -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix
        -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres
        -DCMAKE_FIND_ROOT_PATH=/usr/x86_64-w64-mingw32
        -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
        -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$curl_dir"
        -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
        -DPICKY_COMPILER=OFF
        -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
        -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF
        -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
    )
    cmake -S "$work/curl" -B "$work/curl-build" -G Ninja "${curl_options[@]}" >/dev/null
    cmake --build "$work/curl-build" -j"$jobs" >&2
    # Staged, so that a folder in the cache is always whole; its files name the final one.
    DESTDIR="$work/curl-root" cmake --install "$work/curl-build" >/dev/null
    test -f "$work/curl-root$curl_dir/lib/libcurl.a"
    rm -rf "$curl_dir.partial" "$curl_dir"
    mv "$work/curl-root$curl_dir" "$curl_dir.partial"
    mv "$curl_dir.partial" "$curl_dir"
    echo "curl $curl_version for Windows: $((SECONDS - began)) s" >&2
fi

began=$SECONDS
unpack_source git "$git_version"

# Debian's MinGW headers are lower-case; git includes three of them by their Windows spelling.
mkdir "$work/include"
ln -s /usr/x86_64-w64-mingw32/include/ntsecapi.h "$work/include/NTSecAPI.h"
ln -s /usr/x86_64-w64-mingw32/include/psapi.h "$work/include/Psapi.h"
ln -s /usr/x86_64-w64-mingw32/include/tlhelp32.h "$work/include/tlHelp32.h"

# uname_R=1.0.0 selects the plain MinGW section of git's config.mak.uname, which turns
# curl off; NO_CURL= on the command line turns it back on. Everything the tool asks of
# git is built into git.exe but the HTTP transport, so besides it only git-remote-http
# and git-remote-https are built: no other helpers, no scripts. The static curl wants
# the system libraries schannel and its sockets use; curl-config is its own, so that
# nothing of the host's curl is asked. git's own allocator would replace free() for the
# static curl too, which frees what the C runtime's strdup() allocated: it stays out.
make_vars=(
    uname_S=MINGW uname_M=x86_64 uname_O=MINGW uname_R=1.0.0 uname_P=x86_64 uname_V=1
    CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib
    "RC=x86_64-w64-mingw32-windres -O coff" STRIP=x86_64-w64-mingw32-strip HOST_CPU=x86_64
    prefix=/mingw64 "CFLAGS=-O2 -I$work/include"
    "CURL_CONFIG=$curl_dir/bin/curl-config"
    "CURL_CFLAGS=-I$curl_dir/include -DCURL_STATICLIB"
    "CURL_LDFLAGS=-L$curl_dir/lib -lcurl -lz -lbcrypt -lcrypt32 -lsecur32 -ladvapi32 -lws2_32"
    NO_CURL= NO_EXPAT=1 NO_GETTEXT=1 NO_ICONV=1 NEEDS_LIBICONV= NO_PERL=1 NO_PYTHON=1
    NO_TCLTK=1 NO_OPENSSL=1 SKIP_DASHED_BUILT_INS=YesPlease USE_NED_ALLOCATOR=
)
programs=(git.exe git-remote-http.exe git-remote-https.exe)
make -C "$work/git" -j"$jobs" "${make_vars[@]}" "${programs[@]}" >&2

# git.exe in bin/ and with its helpers in libexec/git-core/, as a Windows install has it.
staging="$work/staging"
mkdir -p "$staging/bin" "$staging/libexec/git-core"
for program in "${programs[@]}"; do
    x86_64-w64-mingw32-strip -o "$staging/libexec/git-core/$program" "$work/git/$program"
done
cp "$staging/libexec/git-core/git.exe" "$staging/bin/git.exe"
zlib=$(x86_64-w64-mingw32-gcc -print-file-name=zlib1.dll)
if [ ! -f "$zlib" ]; then
    zlib=/usr/x86_64-w64-mingw32/lib/zlib1.dll
fi
cp "$zlib" "$staging/bin/"
cp "$zlib" "$staging/libexec/git-core/"

rm -rf "$target.partial"
mv "$staging" "$target.partial"
mv "$target.partial" "$target"
echo "git $git_version for Windows: $((SECONDS - began)) s" >&2
echo "$target"
