# Debian packages of the build and the tests, and an installer that only runs apt-get when
# something is missing.

BUILD_PACKAGES=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libdeflate-dev zlib1g-dev libpng-dev
  libx11-dev libxi-dev libxtst-dev libxrandr-dev libxext-dev
  libxcb1-dev libxcb-xinput-dev libxcb-xkb-dev
)

TEST_PACKAGES=(
  libgtest-dev libgmock-dev libcpp-httplib-dev libmd4c-dev
  xvfb xdotool x11-xkb-utils x11-xserver-utils x11-utils imagemagick
  python3 python3-pil zbar-tools openssl procps psmisc curl
  # scripts/format-check.sh
  clang-format
  # CPack's .deb names its library dependencies through dpkg-shlibdeps.
  dpkg-dev
)

# What ./test.sh's telemetry cross-check runs (posthog-node through npm); installed only where npm
# is missing, since a Node.js from elsewhere (NodeSource) brings its own npm that Debian's npm
# package conflicts with.
NODE_PACKAGES=(nodejs npm)

# The later builds and tests, which ./test.sh installs while the Linux build runs: the Windows
# cross-build, the sanitizer builds (AddressSanitizer, UndefinedBehaviorSanitizer,
# ThreadSanitizer) and libFuzzer, and Wine, which runs the Windows build (64-bit only).
CROSS_PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev)
SANITIZER_PACKAGES=(clang-14 libclang-rt-14-dev)
WINE_PACKAGES=(wine wine64)

install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Debian's source package of libdeflate, which the Windows cross-build compiles with mingw-w64
# (Debian has no mingw-w64 build of it): fetched by name with `apt-get source` into
# build/sources/libdeflate through an apt configuration of our own under build/apt, with deb-src
# entries for the suites the machine's own sources name. apt checks the signed Sources index and
# the checksums of what it fetches as usual; the machine's sources list and package lists stay
# as they are. Once: an unpacked folder is kept. Where the source cannot be had, says so in one
# line and leaves the Windows build to zlib.
fetch_libdeflate_source() {
  local root=${1:-build}
  local dest=$root/sources/libdeflate
  [ -f "$dest/libdeflate.h" ] && return 0
  local apt_dir=$root/apt
  rm -rf "$apt_dir" "$root/sources/.fetch"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$root/sources/.fetch"
  # deb-src twins of the machine's Debian entries, in both of apt's formats.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" >>"$apt_dir/sources.list.d/machine.list"
  done
  local opts=(-o "Dir::Etc::SourceList=$PWD/$apt_dir/sources.list.d/machine.list"
              -o "Dir::Etc::SourceParts=$PWD/$apt_dir/sources.list.d"
              -o "Dir::State::Lists=$PWD/$apt_dir/lists"
              -o "Dir::Cache=$PWD/$apt_dir/cache"
              -o "APT::Sandbox::User=$(id -un)"
              -o "Acquire::IndexTargets::deb::Packages::DefaultEnabled=false"
              -o "Acquire::Languages=none" -qq)
  touch "$apt_dir/sources.list.d/machine.list"
  if apt-get "${opts[@]}" update >"$apt_dir/log" 2>&1 &&
     (cd "$root/sources/.fetch" && apt-get "${opts[@]}" source libdeflate) >>"$apt_dir/log" 2>&1; then
    local unpacked
    unpacked=$(find "$root/sources/.fetch" -mindepth 1 -maxdepth 1 -type d -name 'libdeflate-*' | head -n 1)
    if [ -n "$unpacked" ] && [ -f "$unpacked/libdeflate.h" ]; then
      rm -rf "$dest"
      mv "$unpacked" "$dest"
      rm -rf "$root/sources/.fetch"
      echo "libdeflate: Debian's source $(basename "$unpacked") in $dest"
      return 0
    fi
  fi
  rm -rf "$root/sources/.fetch"
  echo "libdeflate: no Debian source package could be fetched ($(tail -n 1 "$apt_dir/log" 2>/dev/null)); the Windows build deflates with zlib"
  return 0
}
