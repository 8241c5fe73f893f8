# 64-bit ARM Linux boards with Debian's g++-aarch64-linux-gnu. The libraries are Debian's own
# :arm64 development packages (multiarch, so under /usr/lib/aarch64-linux-gnu, with the headers
# in /usr/include that every architecture shares); nothing is linked statically but the
# static libraries they ship (GoogleTest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config must see only the arm64 packages' files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The test programs run under qemu-user, called directly (no binfmt registration). They load
# what a Debian board would: the loader and libraries of the :arm64 packages
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu). The cross compiler's copies under
# /usr/aarch64-linux-gnu are another build of the same glibc, and its loader with the packages'
# libc hangs at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L /)
