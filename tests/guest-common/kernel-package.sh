# Sourced by the guests' module fetchers (bash): the Debian package of the kernel
# tools/fetch-guest-kernel.sh left, downloaded once per set of modules. The package is
# downloaded and unpacked, never installed.

die() { echo "$fetcher: $*" >&2; exit 1; }

# usage: fetch_kernel_package FETCHER KERNEL_DIR OUT_NAME DONE_FILE
# Takes KERNEL_DIR/OUT_NAME's lock; when OUT_NAME/DONE_FILE is there already, exits 0 (the
# modules already there are kept). Otherwise downloads the package into a work folder beside
# it, removed at exit, and sets dir, out, package, version, work and deb. FETCHER names the
# script in its messages.
fetch_kernel_package() {
    fetcher=$1
    dir=$(cd "$2" && pwd)
    out=$dir/$3
    exec 9>"$dir/.$3.lock"
    flock 9
    [ -s "$out/$4" ] && exit 0

    [ -s "$dir/package" ] && [ -s "$dir/vmlinux" ] ||
        die "no kernel in $dir: run tools/fetch-guest-kernel.sh $dir first"
    package=$(cat "$dir/package")
    # Modules only load into the very build they were made with: take the kernel's own version.
    version=$(strings -n 20 "$dir/vmlinux" |
        sed -n 's/^Linux version .* Debian \([0-9][^ ]*\) .*/\1/p' | head -n 1)
    [ -n "$version" ] || die "cannot read the Debian version of $dir/vmlinux"

    work=$(mktemp -d "$dir/$3.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    echo "$fetcher: downloading $package=$version" >&2
    (cd "$work" && apt-get download -q "$package=$version" >/dev/null 2>"$work/apt.err") || {
        cat "$work/apt.err" >&2
        die "cannot download $package=$version (no network or stale lists: apt-get update; a kernel" \
            "no longer published: remove $dir and fetch both again)"
    }
    deb=$(ls "$work"/*.deb)
}
