# Debian 12 packages Vistrel needs, and a function that installs the missing
# ones (as root, or through sudo). Sourced by run.sh and test.sh.

VISTREL_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-qpa-plugins
  libglew-dev libglu1-mesa-dev libgl1-mesa-dri libmeshoptimizer-dev libssl-dev
  fonts-dejavu-core
)
VISTREL_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth nginx openssl
  desktop-file-utils dpkg-dev file
  clang libclang-rt-14-dev
)

# vistrel_install_packages pkg... : installs those that dpkg does not know as
# installed. Quiet when nothing is missing.
vistrel_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; return 1; }
    sudo="sudo"
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Build jobs: every core, but no more than the machine has.
vistrel_jobs() {
  nproc 2>/dev/null || echo 2
}
