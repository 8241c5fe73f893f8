# 32-bit ARM Linux boards (ARMv7, hard float) with Debian's g++-arm-linux-gnueabihf. The
# libraries are Debian's own :armhf development packages (multiarch, so under
# /usr/lib/arm-linux-gnueabihf, with the headers in /usr/include that every architecture
# shares); nothing is linked statically but the static libraries they ship (GoogleTest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Large-file calls, as current 32-bit distributions build: readdir and stat then take the
# 64-bit offsets and inode numbers that a 64-bit kernel's filesystems hand out (ext4's
# directory offsets under qemu-user among them). The ABI notes about GCC 7.1 concern code
# built before it, which nothing here links.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# pkg-config must see only the armhf packages' files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The test programs run under qemu-user, called directly (no binfmt registration). They load
# what a Debian board would: the loader and libraries of the :armhf packages
# (/lib/ld-linux-armhf.so.3, /usr/lib/arm-linux-gnueabihf). The cross compiler's copies under
# /usr/arm-linux-gnueabihf are another build of the same glibc, and its loader with the
# packages' libc hangs at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static -L /)
