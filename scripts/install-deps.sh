#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing.
#   scripts/install-deps.sh            compilers, libraries, git, and the web and ssh
#                                      servers the sync tests serve git through
#   scripts/install-deps.sh --windows  also MinGW-w64 and wine, for the Windows run, and a
#                                      Windows git built from Debian's source of the
#                                      installed git, with HTTP from Debian's source of
#                                      curl (scripts/build-windows-git.sh; cached)
#   scripts/install-deps.sh --fuzz     also clang 16 and libc++, for the fuzz targets
#   scripts/install-deps.sh --tidy     also clang-tidy 16, for the checks in .clang-tidy
set -euo pipefail

windows=false
packages=(cmake ninja-build g++ git hostname nlohmann-json3-dev libgtest-dev libgmock-dev
          googletest libbenchmark-dev libcli11-dev lighttpd lighttpd-mod-openssl openssl
          openssh-server openssh-client python3 help2man bash-completion)
for arg in "$@"; do
    case "$arg" in
        --windows)
            windows=true
            packages+=(g++-mingw-w64-x86-64-posix wine64 wine libz-mingw-w64-dev dpkg-dev make)
            ;;
        --fuzz) packages+=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev) ;;
        --tidy) packages+=(clang-tidy-16 clang-16) ;;
        *) echo "usage: $0 [--windows] [--fuzz] [--tidy]" >&2; exit 2 ;;
    esac
done

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
    echo "Not a Debian-like system. Install these (or your system's equivalents):" >&2
    printf '  %s\n' "${packages[@]}" >&2
    exit 1
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi

# The Windows git and its curl are built from Debian's source packages, which need a
# deb-src entry.
need_update=false
if $windows && ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            "${sudo[@]}" tee /etc/apt/sources.list.d/vorn-deb-src.sources >/dev/null
    else
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
            "${sudo[@]}" tee /etc/apt/sources.list.d/vorn-deb-src.list >/dev/null
    fi
    need_update=true
fi

if [ ${#missing[@]} -gt 0 ] || $need_update; then
    "${sudo[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if $windows; then
    "$(dirname "$0")/build-windows-git.sh" >/dev/null
fi
