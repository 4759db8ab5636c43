# shellcheck shell=bash
# Sourced by scripts/package, scripts/cross-arm64 and scripts/prove-portable: the one program
# every .deb and archive ships, built against Debian 11's C library (cmake/portable.cmake), and
# the trees made from Debian's archive with debootstrap that it is built against and proven in.
# Trees are kept between runs under $TARN_CACHE (default ~/.cache/tarn), each with the recipe
# it was made by: a changed recipe makes it again. debootstrap keeps the packages it fetched
# there too (debs/SUITE-ARCH/, one directory for each, so that trees of different suites or
# architectures can be made at once), so a tree made again costs no download.

portable_source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tarn_cache=${TARN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarn}
debian_mirror=${TARN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The oldest Debian the program is for: its C library is the one built against.
oldest_suite=bullseye
# What the program is built against: the C library, the kernel's headers, and the headers of
# libcurl and OpenSSL (1.1.1 here; the code builds against 3's as well).
sysroot_packages=(libc6 libc6-dev linux-libc-dev libcrypt1 libcrypt-dev libgcc-s1
  libcurl4-openssl-dev libssl-dev)

# Debian's name of an architecture given as uname -m or CMake names it, and the reverse.
deb_arch() {
  case "$1" in
    x86_64 | amd64) echo amd64 ;;
    aarch64 | arm64) echo arm64 ;;
    *) echo "no Debian architecture for $1" >&2; return 1 ;;
  esac
}
machine_arch() {
  case "$1" in
    amd64 | x86_64) echo x86_64 ;;
    arm64 | aarch64) echo aarch64 ;;
    *) echo "no machine architecture for $1" >&2; return 1 ;;
  esac
}

# Installs what the portable build needs (debootstrap for the sysroot; the cross compiler for
# arm64) when it is missing.
install_portable_tools() {
  local packages=(debootstrap debian-archive-keyring binutils)
  [ "$(machine_arch "$1")" = "$(uname -m)" ] || packages+=("g++-$(machine_arch "$1")-linux-gnu")
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
    --no-install-recommends "${packages[@]}" >/dev/null
}

# cached_tree NAME RECIPE COMMAND [ARG]...
# Sets tree to $tarn_cache/NAME and, unless it is there already made by RECIPE, runs COMMAND
# to make it. COMMAND runs in a mount namespace of its own: whatever it mounts inside the tree
# (debootstrap mounts /proc there) goes when it ends, so no mount outlives it, and removing a
# tree can never reach into the machine's /proc or /dev.
cached_tree() {
  local name=$1 recipe=$2
  shift 2
  tree=$tarn_cache/$name
  if [ -d "$tree" ] && [ "$(cat "$tree.recipe" 2>/dev/null)" = "$recipe" ]; then
    return 0
  fi
  # debootstrap and the mounts need root.
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  mkdir -p "$tarn_cache"
  "${sudo[@]}" rm -rf "${tree:?}" "$tree.recipe"
  local start=$SECONDS
  # COMMAND is a function of this file, which the new namespace's shell reads again.
  # shellcheck disable=SC2016  # expanded by that shell
  if ! "${sudo[@]}" unshare --mount --propagation private env tree="$tree" \
    bash -c 'source "$0" && "$@"' "${BASH_SOURCE[0]}" "$@" >"$tree.log" 2>&1; then
    tail -20 "$tree.log" >&2
    echo "could not make $tree (its log: $tree.log)" >&2
    return 1
  fi
  printf '%s\n' "$recipe" >"$tree.recipe"
  echo "made $tree in $((SECONDS - start)) s" >&2
}

# Extracts PACKAGE... of SUITE for ARCH into $tree, with what they depend on unless the first
# argument is --no-resolve-deps: nothing is configured, nothing of ARCH runs.
debootstrap_extract() {
  local arch=$1 options
  shift
  options=(--foreign --arch="$arch")
  if [ "$1" = --no-resolve-deps ]; then
    options+=("$1")
    shift
  fi
  local suite=$1
  shift
  mkdir -p "$tarn_cache/debs/$suite-$arch"
  TARN_PACKAGES="$*" debootstrap "${options[@]}" --cache-dir="$tarn_cache/debs/$suite-$arch" \
    "$suite" "$tree" "$debian_mirror" \
    "$portable_source/scripts/lib/extract.debootstrap"
  # debootstrap's own files and the package lists are no part of the tree.
  rm -rf "${tree:?}/debootstrap" "${tree:?}/var/lib/apt" "${tree:?}/var/cache"
}

# Makes each absolute link in the tree DIR relative, pointing at the same file inside DIR: the
# sysroot's libm.so -> /lib/... would lead the linker to the build machine's library.
relative_links() {
  local root=$1 link target
  find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link"
  done
}

make_sysroot() {
  debootstrap_extract "$1" --no-resolve-deps "$oldest_suite" "${sysroot_packages[@]}" &&
    rm -rf "${tree:?}/etc" "${tree:?}/var" && relative_links "$tree"
}

# Sets sysroot to the Debian 11 sysroot for ARCH (a Debian or machine name), made first when it
# is not kept yet.
portable_sysroot() {
  local arch recipe
  arch=$(deb_arch "$1") || return 1
  recipe="$(sha256sum <"$portable_source/scripts/lib/extract.debootstrap" | cut -c1-16) $(
    declare -f make_sysroot debootstrap_extract relative_links | sha256sum | cut -c1-16
  ) $oldest_suite $arch ${sysroot_packages[*]}"
  cached_tree "sysroot-$oldest_suite-$arch" "$recipe" make_sysroot "$arch" || return 1
  # shellcheck disable=SC2154  # set by cached_tree
  sysroot=$tree
}

# configure_portable DIR ARCH
# The one configuration of a portable build directory: the program for ARCH (x86_64 or aarch64)
# as the .deb and the archive ship it, with Debian's hardening flags as its own packages are
# built with, and no debug information (it is stripped).
configure_portable() {
  local dir=$1 arch
  arch=$(machine_arch "$2") || return 1
  portable_sysroot "$arch" || return 1
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  (
    export DEB_HOST_ARCH DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
    DEB_HOST_ARCH=$(deb_arch "$arch")
    # Through the environment, so that CMake adds the toolchain's own flags to them.
    export CXXFLAGS LDFLAGS
    CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
    cmake -S "$portable_source" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$portable_source/cmake/portable.cmake" \
      -DTARN_SYSROOT="$sysroot" -DTARN_PORTABLE_ARCH="$arch" >/dev/null
  )
}

# Prints what the program in DIR needs of a system: the highest C library symbol version, any
# libstdc++ version (there must be none) and the libraries it loads. The build itself fails
# when these go beyond glibc 2.31 (cmake/CheckPortable.cmake); this shows them.
show_needs() {
  local objdump
  objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$1/CMakeCache.txt")
  echo "$1/tarn:"
  "$objdump" -T "$1/tarn" | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -1 |
    sed 's/^/  highest C library symbol version: /'
  echo "  libstdc++ symbol versions (GLIBCXX_, CXXABI_): $("$objdump" -T "$1/tarn" |
    grep -c -E 'GLIBCXX_|CXXABI_' || true)"
  echo "  loads: $("$objdump" -p "$1/tarn" | awk '$1 == "NEEDED" { print $2 }' | paste -sd ' ')"
}

# make_archive DIR ARCH
# Writes DIR/tarn-VERSION-linux-ARCH.tar.gz from the portable build in DIR: the program, its
# manual page, its completions, the licence, a short README and install.sh, under one
# directory of that name. The same build and SOURCE_DATE_EPOCH give the same bytes: names
# sorted, times, owners and modes fixed, gzip without a name or time.
make_archive() {
  local dir=$1 arch version name stage strip
  arch=$(machine_arch "$2") || return 1
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$dir/CMakeCache.txt")
  name=tarn-$version-linux-$arch
  stage=$dir/archive/$name
  rm -rf "$dir/archive" "$dir/$name.tar.gz"
  mkdir -p "$stage/bin" "$stage/share/man/man1" "$stage/share/bash-completion/completions" \
    "$stage/share/zsh/site-functions" "$stage/share/fish/vendor_completions.d"
  "$strip" -o "$stage/bin/tarn" "$dir/tarn"
  cp "$dir/docs/tarn.1.gz" "$stage/share/man/man1/tarn.1.gz"
  cp "$dir/docs/tarn.bash" "$stage/share/bash-completion/completions/tarn"
  cp "$dir/docs/_tarn" "$stage/share/zsh/site-functions/_tarn"
  cp "$dir/docs/tarn.fish" "$stage/share/fish/vendor_completions.d/tarn.fish"
  cp "$portable_source/LICENSE" "$stage/LICENSE"
  sed "s/@VERSION@/$version/g; s/@ARCH@/$arch/g" "$portable_source/cmake/archive/README.in" \
    >"$stage/README"
  sed "s/@VERSION@/$version/g; s/@ARCH@/$arch/g" "$portable_source/cmake/archive/install.sh.in" \
    >"$stage/install.sh"
  find "$stage" -type d -exec chmod 755 {} + && find "$stage" -type f -exec chmod 644 {} +
  chmod 755 "$stage/bin/tarn" "$stage/install.sh"
  tar --sort=name --mtime="@${SOURCE_DATE_EPOCH:?}" --owner=0 --group=0 --numeric-owner \
    --format=gnu -C "$dir/archive" -cf - "$name" | gzip -9n >"$dir/$name.tar.gz"
  echo "built $dir/$name.tar.gz"
}

# The newest Debian the program is proven in.
newest_suite=trixie

# Debian 13 for ARCH, as much of it as the program meets: libcurl and OpenSSL 3 with what they
# depend on, the C library among them, extracted, and base-files, whose links (/lib to
# usr/lib and the like) lead the program to its loader. Nothing of ARCH runs to make it, so
# both architectures are made alike, and fast.
make_newest_userland() {
  debootstrap_extract "$1" "$newest_suite" base-files libcurl4t64 libssl3t64 &&
    mkdir -p "$tree/etc" "$tree/tmp" &&
    # How a Debian system looks names up (its libc-bin puts this file in place).
    printf 'hosts: files dns\n' >"$tree/etc/nsswitch.conf"
}

# A Debian 11 base system for this machine (debootstrap's minbase, with libcurl4 and so
# libssl1.1), and beside it, through Debian's multiarch, the arm64 libc6, libcurl4 and
# libssl1.1: dpkg installs the arm64 .deb here with its dependencies met by Debian 11's own
# packages, and qemu runs arm64 programs with this tree as their library prefix.
make_oldest_system() {
  local arch
  arch=$(deb_arch "$(uname -m)")
  mkdir -p "$tarn_cache/debs/$oldest_suite-$arch"
  debootstrap --variant=minbase --include=libcurl4 --arch="$arch" \
    --cache-dir="$tarn_cache/debs/$oldest_suite-$arch" "$oldest_suite" "$tree" "$debian_mirror" &&
    mount -t proc proc "$tree/proc" &&
    chroot "$tree" dpkg --add-architecture arm64 &&
    chroot "$tree" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive chroot "$tree" apt-get install -y -qq \
      --no-install-recommends libcurl4:arm64 &&
    chroot "$tree" apt-get clean
}
