#!/usr/bin/env bash
# Installs every package the builds and tests need on Debian 12. Quick when all is there.
# --host: only what the host build of the tool needs (tools/run.sh), no tests.
# --arm: everything, and what the board builds need (tools/test.sh).
set -eu

# The host build without its tests: compiler, CMake, and the libraries kavril and kavril serve
# are built on (the README lists them).
host_packages="cmake g++ make pkg-config libboost-dev libssl-dev nlohmann-json3-dev
  libcpp-httplib-dev libmosquitto-dev libcli11-dev libtomlplusplus-dev libsystemd-dev
  libftdi1-dev"

packages="cmake g++ make googletest libgtest-dev g++-mingw-w64-i686 binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 libseccomp-dev
  wine wine32 xvfb xauth python3 python3-pefile valgrind clang libclang-rt-14-dev
  fp-compiler-3.2.2 fpc-source-3.2.2 zip unzip qemu-system-x86 busybox-static cpio xz-utils
  pkg-config libcpp-httplib-dev nlohmann-json3-dev chromium chromium-driver python3-selenium
  libboost-dev libssl-dev openssl libmosquitto-dev mosquitto mosquitto-clients
  libcli11-dev libtomlplusplus-dev libsystemd-dev libftdi1-dev
  dpkg-dev debhelper fakeroot lintian man-db groff-base mandoc bash-completion zsh systemd
  python3-setuptools python3-wheel python3-venv python3-build mmdebstrap e2fsprogs"
# --arm: the board builds too (presets linux-arm64, linux-armhf): Debian's cross compilers,
# qemu-user to run their tests, and the libraries of those architectures they link and load.
arm_packages="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static"
for arch in arm64 armhf; do
  for p in libc6 libstdc++6 libgtest-dev libssl-dev libcpp-httplib-dev libmosquitto-dev \
           libtomlplusplus-dev libsystemd-dev; do
    arm_packages="$arm_packages $p:$arch"
  done
done
if [ "${1:-}" = --host ]; then packages=$host_packages; fi
if [ "${1:-}" = --arm ]; then packages="$packages $arm_packages"; fi

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=""
for p in $packages; do
  case "$p" in wine32) q="wine32:i386" ;; *) q="$p" ;; esac
  dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q "ok installed" || missing="$missing $q"
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
if echo "$missing" | grep -q ':i386' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
for arch in arm64 armhf; do
  case "$missing" in *":$arch"*) ;; *) continue ;; esac
  dpkg --print-foreign-architectures | grep -qx $arch || as_root dpkg --add-architecture $arch
done
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -qq
as_root apt-get install -y -qq --no-install-recommends $missing >/dev/null
