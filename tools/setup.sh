#!/usr/bin/env bash
# Sets up, builds and runs the project on Debian 12.
#
#   tools/setup.sh deps    install the Debian packages the build and the tests need
#   tools/setup.sh build   deps, then a release build in build/
#   tools/setup.sh demo    build, then run each program's main road
#   tools/setup.sh test    deps, then a sanitizer build in build-ci/ and every test through CTest
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config make
  qt6-base-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  procps python3 openssl ca-certificates
  libproxy-dev libproxy1-plugin-gsettings
)

install_deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs() { nproc 2>/dev/null || echo 2; }

build_release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j "$(jobs)"
}

run_demo() {
  local bin=build/bin
  echo "== vso_report version"
  "$bin/vso_report" version
  echo "== vso_report info"
  "$bin/vso_report" info
}

run_tests() {
  cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVSO_SANITIZE=ON -DVSO_BUILD_BENCH=ON
  cmake --build build-ci -j "$(jobs)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-ci --output-on-failure -j "$(jobs)" --timeout 300
}

case "${1:-demo}" in
  deps) install_deps ;;
  build) install_deps; build_release ;;
  demo) install_deps; build_release; run_demo ;;
  test) install_deps; run_tests ;;
  *) echo "usage: $0 [deps|build|demo|test]" >&2; exit 2 ;;
esac
