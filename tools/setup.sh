#!/usr/bin/env bash
# Sets up, builds and runs the project on Debian 12.
#
#   tools/setup.sh deps    install the Debian packages the build and the tests need
#   tools/setup.sh build   deps, then a release build in build/
#   tools/setup.sh demo    build, then run each program's main road
#   tools/setup.sh test    deps, then a sanitizer build in build-ci/ and every test through CTest,
#                          the agent core's threading tests under ThreadSanitizer (build-tsan/), brief fuzz runs
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config make
  qt6-base-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  procps python3 openssl ca-certificates
  libicu-dev libboost-dev
  libproxy-dev libproxy1-plugin-gsettings
  fdisk gdisk util-linux clang libclang-rt-14-dev
  pci.ids usb.ids libcups2-dev lshw
  libnl-3-dev libnl-route-3-dev iproute2
  libssl-dev python3-aiosmtpd libxml2-dev libxml2-utils libpugixml-dev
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
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVSO_BUILD_TESTS=OFF -DVSO_BUILD_BENCH=OFF
  cmake --build build -j "$(jobs)" --target vso_report
  cmake --build build -j "$(jobs)" --target LqxBrowseHelper lqx_browse_client knshell32
}

run_demo() {
  local bin=build/bin
  echo "== vso_report version"
  "$bin/vso_report" version
  echo "== vso_report info"
  "$bin/vso_report" info

  # A report server of our own on loopback, over HTTPS with a certificate made here.
  work=$(mktemp -d)
  receiver=0
  trap 'kill "$receiver" 2>/dev/null || true; rm -rf "$work"' EXIT
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout "$work/server.key" -out "$work/server.crt" \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
  python3 tools/report_receiver.py --store "$work/store" --cert "$work/server.crt" --key "$work/server.key" \
    --answer 'status=OK;id=12345' > "$work/port" 2> "$work/receiver.log" &
  receiver=$!
  for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
  local port
  port=$(head -n 1 "$work/port")
  echo "This host's problem report, sent by the demo." > "$work/data.txt"

  echo "== vso_report send (report server on localhost:$port)"
  local rc=0
  VSO_REPORT_ENDPOINTS="localhost:$port" VSO_REPORT_CA_FILE="$work/server.crt" \
    VSO_SYSTEM_LOG_DIR="$work" XDG_DATA_HOME="$work/data" \
    "$bin/vso_report" send -t 1 -u "Demo User" -e demo@example.com -p "Demo" -d "$work/data.txt" \
    > "$work/send.log" || rc=$?
  grep -E 'successfully delivered|returned error|returns error' "$work/send.log" || true
  echo "exit code: $rc"
  echo "== the report XML the server received"
  cat "$work"/store/req-*/xml.bin
  echo

  run_browse_demo "$bin" "$work" || { [ "$rc" -ne 0 ] || rc=1; }
  return "$rc"
}

# LqxBrowseHelper: registered in a registry store of the demo's own, started on demand by a
# client through the activation library, answering from an archive folder made here.
run_browse_demo() {
  local bin=$1 work=$2
  local reg="$work/registry" arch="$work/hushvault"
  mkdir -p -m 700 "$reg" "$work/com"
  mkdir -p "$arch/Weekly backup/1/Documents" "$arch/Weekly backup/2/Documents" "$arch/System image/1"
  echo "Quarterly figures" > "$arch/Weekly backup/1/Documents/figures.txt"
  echo "Quarterly figures, revised" > "$arch/Weekly backup/2/Documents/figures.txt"
  echo "Notes" > "$arch/Weekly backup/2/notes.txt"
  head -c 65536 /dev/zero > "$arch/System image/1/disk.img"
  # The backup product's installer names its shell library in the registry; here it is done
  # by hand, in the store's text form (a fresh hive holding that one value).
  local lib
  lib=$(printf '%s' "$PWD/build/lib/libknshell32.so" | sed -e 's/%/%25/g' -e 's/"/%22/g')
  printf 'VESSORA-REGISTRY 1\n[SOFTWARE\\Kestrion\\Shell]\n"LibraryPath" = sz "%s"\nEND\n' "$lib" \
    > "$reg/HKEY_LOCAL_MACHINE.hive"
  chmod 600 "$reg/HKEY_LOCAL_MACHINE.hive"
  export VSO_REGISTRY_DIR="$reg" VSO_COM_RUNTIME_DIR="$work/com" VSO_ARCHIVE_DIR="$arch"
  local rc=0
  echo "== LqxBrowseHelper /RegServer"
  "$bin/LqxBrowseHelper" /RegServer || rc=$?
  echo "exit code: $rc"
  echo "== lqx_browse_client list (LqxBrowseHelper started on demand, archives in $arch)"
  "$bin/lqx_browse_client" list || rc=$?
  echo "exit code: $rc"
  unset VSO_REGISTRY_DIR VSO_COM_RUNTIME_DIR VSO_ARCHIVE_DIR
  return "$rc"
}

run_tests() {
  cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVSO_SANITIZE=ON -DVSO_BUILD_BENCH=ON
  cmake --build build-ci -j "$(jobs)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0" \
    ctest --test-dir build-ci --output-on-failure -j "$(jobs)" --timeout 300
  run_tsan
  run_fuzz 20
}

# The agent core's threading tests again under ThreadSanitizer, in their own tree.
TSAN_TESTS=(test_locks test_refobject test_singleton test_trace test_variant test_listener
  test_connection test_messenger_handler test_client_commit test_engine_connection test_tellport)
run_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVSO_TSAN=ON -DVSO_BUILD_BENCH=OFF
  cmake --build build-tsan -j "$(jobs)" --target "${TSAN_TESTS[@]}"
  local t
  for t in "${TSAN_TESTS[@]}"; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout 300 "build-tsan/tests/$t" --gtest_brief=1
  done
}

# libFuzzer targets, built with clang in their own tree and run briefly, each for the given seconds.
run_fuzz() {
  local seconds=$1
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVSO_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-fuzz --target fuzz_partitions fuzz_compimage fuzz_error_blob fuzz_smtp_reply fuzz_xml_text fuzz_xml_binary fuzz_engine_packet
  rm -rf build-fuzz/corpus build-fuzz/corpus-compimage build-fuzz/corpus-errorblob
  python3 fuzz/report/diskimage/make_seeds.py build-fuzz/corpus
  build-fuzz/fuzz/report/diskimage/fuzz_partitions -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -dict=fuzz/report/diskimage/fuzz_partitions.dict -print_final_stats=1 build-fuzz/corpus
  python3 fuzz/report/diskimage/make_comp_seeds.py build-fuzz/corpus-compimage
  build-fuzz/fuzz/report/diskimage/fuzz_compimage -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -dict=fuzz/report/diskimage/fuzz_compimage.dict -print_final_stats=1 build-fuzz/corpus-compimage
  python3 fuzz/agent/core/make_blob_seeds.py build-fuzz/corpus-errorblob
  build-fuzz/fuzz/agent/core/fuzz_error_blob -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -dict=fuzz/agent/core/fuzz_error_blob.dict -print_final_stats=1 build-fuzz/corpus-errorblob
  rm -rf build-fuzz/corpus-smtpreply && mkdir -p build-fuzz/corpus-smtpreply
  printf '\x03250-a\r\n250 b\r\n' >build-fuzz/corpus-smtpreply/multiline
  build-fuzz/fuzz/agent/network/fuzz_smtp_reply -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -print_final_stats=1 build-fuzz/corpus-smtpreply
  rm -rf build-fuzz/corpus-xmltext build-fuzz/corpus-xmlbinary
  python3 fuzz/agent/text/make_xml_seeds.py build-fuzz/corpus-xmltext build-fuzz/corpus-xmlbinary
  build-fuzz/fuzz/agent/text/fuzz_xml_text -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -dict=fuzz/agent/text/xml.dict -print_final_stats=1 build-fuzz/corpus-xmltext
  build-fuzz/fuzz/agent/text/fuzz_xml_binary -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -print_final_stats=1 build-fuzz/corpus-xmlbinary
  rm -rf build-fuzz/corpus-enginepacket
  python3 fuzz/agent/messaging/make_packet_seeds.py build-fuzz/corpus-enginepacket
  build-fuzz/fuzz/agent/messaging/fuzz_engine_packet -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -print_final_stats=1 build-fuzz/corpus-enginepacket
}

case "${1:-demo}" in
  deps) install_deps ;;
  build) install_deps; build_release ;;
  demo) install_deps; build_release; run_demo ;;
  test) install_deps; run_tests ;;
  *) echo "usage: $0 [deps|build|demo|test]" >&2; exit 2 ;;
esac
