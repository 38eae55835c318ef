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
