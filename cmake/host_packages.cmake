# What the host build needs, each with the Debian package that has it, checked before anything
# else so that a fresh machine hears every missing package at once, by the name apt-get takes.
# tools/install-deps.sh --host installs the same list.
find_package(PkgConfig QUIET)

set(kavril_missing "")
macro(kavril_need found package what)
    if(NOT ${found})
        list(APPEND kavril_missing ${package})
        message(STATUS "Missing ${what}: apt-get install ${package}")
    endif()
endmacro()

kavril_need(PKG_CONFIG_FOUND pkg-config "pkg-config")
find_package(Boost 1.74 QUIET)
kavril_need(Boost_FOUND libboost-dev "Boost 1.74 (Beast, Asio)")
find_package(OpenSSL QUIET)
kavril_need(OPENSSL_FOUND libssl-dev "OpenSSL")
find_package(nlohmann_json 3 QUIET)
kavril_need(nlohmann_json_FOUND nlohmann-json3-dev "nlohmann/json 3")
find_package(CLI11 2 QUIET)
kavril_need(CLI11_FOUND libcli11-dev "CLI11 2")
find_package(tomlplusplus 3 QUIET)
kavril_need(tomlplusplus_FOUND libtomlplusplus-dev "toml++ 3")
if(PKG_CONFIG_FOUND)
    pkg_check_modules(kavril_httplib QUIET cpp-httplib)
    kavril_need(kavril_httplib_FOUND libcpp-httplib-dev "cpp-httplib")
    pkg_check_modules(kavril_mosquitto QUIET libmosquitto)
    kavril_need(kavril_mosquitto_FOUND libmosquitto-dev "libmosquitto")
    pkg_check_modules(kavril_systemd QUIET libsystemd)
    kavril_need(kavril_systemd_FOUND libsystemd-dev "libsystemd (kavril serve tells systemd it is ready)")
endif()
if(BUILD_TESTING)
    find_package(GTest QUIET)
    kavril_need(GTest_FOUND libgtest-dev "GoogleTest (for the tests; -DBUILD_TESTING=OFF builds without)")
    find_library(kavril_seccomp seccomp)
    find_path(kavril_seccomp_h seccomp.h)
    kavril_need(kavril_seccomp_h libseccomp-dev "libseccomp (for the native tests)")
    # Optional for a build (kavril --bitbang then refuses), but the adapter tests drive it.
    # The boards' builds go without: Debian's libftdi1-dev is not multi-arch.
    if(PKG_CONFIG_FOUND AND NOT CMAKE_CROSSCOMPILING)
        pkg_check_modules(kavril_ftdi_tests QUIET libftdi1)
        kavril_need(kavril_ftdi_tests_FOUND libftdi1-dev "libftdi1 (for the bit-bang adapter tests)")
    endif()
endif()

if(kavril_missing)
    list(JOIN kavril_missing " " kavril_missing_words)
    message(FATAL_ERROR "The host build needs packages that are not installed:\n"
                        "  apt-get install ${kavril_missing_words}\n"
                        "(or tools/install-deps.sh --host; tools/install-deps.sh for the tests too)")
endif()
