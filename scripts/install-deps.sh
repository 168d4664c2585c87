#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing.
#   scripts/install-deps.sh            compilers, libraries, git, and the web and ssh
#                                      servers the sync tests serve git through
#   scripts/install-deps.sh --windows  also MinGW-w64 and wine, for the Windows run
#   scripts/install-deps.sh --fuzz     also clang 16 and libc++, for the fuzz targets
set -euo pipefail

packages=(cmake ninja-build g++ git hostname nlohmann-json3-dev libgtest-dev libgmock-dev
          googletest libbenchmark-dev libcli11-dev lighttpd openssh-server openssh-client)
for arg in "$@"; do
    case "$arg" in
        --windows) packages+=(g++-mingw-w64-x86-64-posix wine64 wine) ;;
        --fuzz) packages+=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev) ;;
        *) echo "usage: $0 [--windows] [--fuzz]" >&2; exit 2 ;;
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
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
