#!/usr/bin/env bash
# Sets up, builds and runs the project on Debian 12.
#
#   tools/setup.sh deps    install the Debian packages the build and the tests need
#   tools/setup.sh build   deps, then a release build in build/
#   tools/setup.sh demo    build, then run each program's main road
#   tools/setup.sh demo-run [BIN]   the demo alone, on the programs already built in BIN (default build/bin)
#   tools/setup.sh test    deps, then a sanitizer build in build-ci/ and every test through CTest,
#                          the threading tests under ThreadSanitizer (build-tsan/), brief fuzz runs
#                          (build-fuzz/)
# Sourced (the tests do), it only defines its functions.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

PACKAGES=(
  cmake ninja-build g++ pkg-config make
  qt6-base-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  procps python3 openssl ca-certificates
  libicu-dev libboost-dev
  libproxy-dev libproxy1-plugin-gsettings
  fdisk gdisk util-linux clang libclang-rt-14-dev lld
  pci.ids usb.ids libcups2-dev lshw
  libnl-3-dev libnl-route-3-dev iproute2
  libssl-dev python3-aiosmtpd libxml2-dev libxml2-utils libpugixml-dev
  exim4-daemon-light msmtp dovecot-pop3d dovecot-submissiond
  libminizip-dev zlib1g-dev
  strace
  libcurl4-openssl-dev libc-ares-dev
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
# Most of the slow tests wait on peers and time limits rather than compute, so
# a small machine still runs four at once.
test_jobs() { local n; n=$(jobs); [ "$n" -lt 4 ] && n=4; echo "$n"; }

build_release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVSO_BUILD_TESTS=OFF -DVSO_BUILD_BENCH=OFF
  cmake --build build -j "$(jobs)" --target vso_report
  cmake --build build -j "$(jobs)" --target LqxBrowseHelper lqx_browse_client knshell32
  cmake --build build -j "$(jobs)" --target KestrionNotify kn_standin_engine knresource
  cmake --build build -j "$(jobs)" --target vso_reg
}

# The demo of the programs in a bin folder (default build/bin). Everything it
# makes lives in a temporary folder and goes at the end; nothing in build/ changes.
run_demo() {
  local bin=${1:-build/bin}
  bin=$(cd "$bin" && pwd)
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
  # A busy host may take seconds to start the interpreter: up to 30 s, unless it ended.
  for _ in $(seq 300); do { [ -s "$work/port" ] || ! kill -0 "$receiver" 2>/dev/null; } && break; sleep 0.1; done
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
  run_agent_demo "$bin" "$work" || { [ "$rc" -ne 0 ] || rc=1; }
  return "$rc"
}

# KestrionNotify: runs a task with the stand-in engine (as the engine the
# settings name, beside the agent), then mails the task's log over STARTTLS
# with AUTH to an SMTP server of the demo's own on loopback; a second row
# sends the same through exim4 when it can run.
run_agent_demo() {
  local bin=$1 work=$2/agent
  mkdir -p "$work/mail" "$work/run"
  local storage="$work/data/Corvath/KestrionHome"
  mkdir -p "$storage/Logs"
  # The engine is the program beside the agent: a copy of the agent in a folder
  # of the demo's, beside the stand-in engine, so that build/bin stays as it is.
  mkdir -p "$work/bin"
  # Earlier demos left that link in the bin folder itself: it goes.
  case "$(readlink "$bin/KestrionHomeService.exe" 2>/dev/null)" in
    */agent/messaging/kn_standin_engine) rm -f "$bin/KestrionHomeService.exe" ;;
  esac
  cp "$bin/KestrionNotify" "$work/bin/KestrionNotify"
  ln -sf "$(cd "$bin/.." && pwd)/agent/messaging/kn_standin_engine" "$work/bin/KestrionHomeService.exe"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout "$work/smtp.key" -out "$work/smtp.crt" \
    -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
  local smtp_in="$work/smtp.in"
  mkfifo "$smtp_in"
  /usr/bin/python3 tests/agent/network/smtp_server.py starttls "$work/mail" "$work/smtp.crt" "$work/smtp.key" \
    agent:s3cret < "$smtp_in" > "$work/smtp.port" 2> "$work/smtp.log" &
  local smtp=$!
  exec 7> "$smtp_in"
  for _ in $(seq 50); do [ -s "$work/smtp.port" ] && break; sleep 0.1; done
  local port
  port=$(head -n 1 "$work/smtp.port")
  agent_settings "$storage" "$port" tls 'user="agent"'
  # The password goes into the user's registry hive in its stored form, read
  # from standard input (never an argument, which every user sees in ps).
  printf '%s\n' s3cret | XDG_CONFIG_HOME="$work/config" "$bin/vso_reg" set-password \
    'HKCU\Software\Corvath\KestrionNotifications' EmailPassword
  printf '%s\n' signal 'accept timeout=20000' 'log id=1 level=2 message="Copied 1204 files"' \
    'log id=2 level=3 message="2 files were in use and were skipped"' 'exit 0' > "$work/engine.script"

  echo "== KestrionNotify (task run by the stand-in engine; mail to localhost:$port over STARTTLS with AUTH)"
  local rc=0
  run_agent "$work/bin" "$work" "$bin" || rc=$?
  echo "exit code: $rc"
  echo "== the mail the SMTP server received"
  cat "$work/mail/1.env" 2>/dev/null
  cat "$work/mail/1.eml" 2>/dev/null || { echo "(no mail arrived)"; [ "$rc" -ne 0 ] || rc=1; }
  exec 7>&-
  wait "$smtp" 2>/dev/null || true

  run_agent_exim_demo "$bin" "$work" "$storage" || true
  return "$rc"
}

# The settings file's "notify" element: mail to ops@example.org through 127.0.0.1:<port>.
agent_settings() {
  local storage=$1 port=$2 encryption=$3 auth=$4
  cat > "$storage/common.config" <<XML
<config><notify>
 <email address="ops@example.org" from="agent@example.org" server="127.0.0.1" server-port="$port"
  encryption-type="$encryption" $auth long_format="1">
  <notify_mode operation_complete="true" operation_fail="true" full_log="true" operation_message="true"/>
 </email>
 <winpopup server="" enabled="0"><notify_mode operation_complete="false" operation_fail="false"
  full_log="false" operation_message="false"/></winpopup>
</notify></config>
XML
  chmod 600 "$storage/common.config"
}

run_agent() {
  local bin=$1 work=$2 built=$3
  # The installer names the resource library in the registry; the agent
  # reads its catalogue and settings through it from the archive appended
  # to its own executable. Here vso_reg writes that value into the demo's
  # private registry.
  VSO_REGISTRY_DIR="$work/machine" "$built/vso_reg" set 'HKLM\SOFTWARE\Corvath\KestrionHome\CommonComponents' \
    resource.dll "$(cd "$built/../lib" && pwd)/libknresource.so"
  # The task: its name and description come from its task script.
  local scripts="$work/data/Corvath/KestrionHome/Scripts"
  mkdir -p "$scripts"
  printf '%s\n' '<task><version>1.0</version><uuid>NIGHTLY-1</uuid><display>Nightly backup</display>' \
    '<description>Documents to the NAS</description></task>' > "$scripts/nightly.xml"
  chmod 600 "$scripts/nightly.xml"
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" VSO_REGISTRY_DIR="$work/machine" \
    VSO_COMMON_DATA_DIR="$work/common" \
    VSO_ENGINE_RUNTIME_DIR="$work/run" KN_STANDIN_SERVER=KestrionHomeService \
    KN_STANDIN_SCRIPT="$work/engine.script" KN_STANDIN_LOG_DIR="$work/data/Corvath/KestrionHome/Logs" \
    SSL_CERT_FILE="$work/smtp.crt" SSL_CERT_DIR="$work/none" \
    timeout 120 "$bin/KestrionNotify" /script:NIGHTLY-1
}

# The same through exim4 on loopback: a configuration of ours, exim -bd in the
# foreground on a free port; the mail stays queued in a spool folder of the
# demo's (nothing is delivered anywhere) and is shown from there.
run_agent_exim_demo() {
  local bin=$1 work=$2 storage=$3
  local exim=/usr/sbin/exim4
  if [ ! -x "$exim" ]; then echo "== exim4 is not installed: its row is skipped"; return 0; fi
  local dir="$work/exim" port
  mkdir -p "$dir/spool"
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local user
  user=$(id -un)
  cat > "$dir/exim.conf" <<CONF
exim_user = $user
exim_group = $(id -gn)
never_users =
spool_directory = $dir/spool
log_file_path = $dir/%slog
pid_file_path = $dir/exim.pid
process_log_path = $dir/exim-process.info
daemon_smtp_ports = $port
local_interfaces = 127.0.0.1
primary_hostname = exim.demo
acl_smtp_rcpt = accept_all
queue_only = true
begin acl
accept_all:
  accept
CONF
  chmod -R go-w "$dir"
  "$exim" -C "$dir/exim.conf" -oP "$dir/exim.pid" -bdf -q30m > "$dir/daemon.log" 2>&1 &
  local daemon=$!
  local up=0
  for _ in $(seq 50); do
    if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; then up=1; break; fi
    sleep 0.1
  done
  if [ "$up" -ne 1 ]; then
    echo "== exim4 could not run here: its row is skipped"
    kill "$daemon" 2>/dev/null || true
    return 0
  fi
  agent_settings "$storage" "$port" none ""
  echo "== KestrionNotify again, through exim4 on localhost:$port"
  local rc=0
  run_agent "$work/bin" "$work" "$bin" || rc=$?
  echo "exit code: $rc"
  local id
  id=$("$exim" -C "$dir/exim.conf" -bpr 2>/dev/null | awk 'NF >= 3 && $3 ~ /-/ {print $3; exit}')
  echo "== the mail exim4 received (queued as ${id:-nothing})"
  if [ -n "$id" ]; then
    # Whole header fields: after the envelope and its blank line, each field's
    # first line (its size and flag before it), then its continuation lines;
    # fields exim marked as deleted ("*") are left out.
    "$exim" -C "$dir/exim.conf" -Mvh "$id" | awk '
      !fields { if ($0 == "") fields = 1; next }
      match($0, /^[0-9]+[ A-Za-z*] /) { keep = substr($0, RLENGTH - 1, 1) != "*"; if (keep) print substr($0, RLENGTH + 1); next }
      keep && /^[ \t]/ { print }'
    echo
    "$exim" -C "$dir/exim.conf" -Mvb "$id" | tail -n +2
  else
    echo "(no mail arrived; exim4's log: $dir/mainlog)"
  fi
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  return 0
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
  # The backup product's installer names its shell library in the registry; here vso_reg does.
  VSO_REGISTRY_DIR="$reg" "$bin/vso_reg" set 'HKLM\SOFTWARE\Kestrion\Shell' LibraryPath \
    "$(cd "$bin/../lib" && pwd)/libknshell32.so"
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

# The test trees: light optimisation and line tables only (the sanitizers'
# reports keep file and line), shared subsystem libraries built as unity
# builds, and lld, so that the trees stay small on disk and quick to build.
CHECK_FLAGS=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
  -DVSO_SHARED_LIBS=ON -DVSO_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

run_tests() {
  cmake -S . -B build-ci -G Ninja "${CHECK_FLAGS[@]}" -DVSO_SANITIZE=ON -DVSO_BUILD_BENCH=ON
  cmake --build build-ci -j "$(jobs)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0" \
    ctest --test-dir build-ci --output-on-failure -j "$(test_jobs)" --timeout 300
  build_tsan
  run_tsan_tests
  build_fuzz
  run_fuzz 5
}

# The threading tests (agent, object server) again under ThreadSanitizer, in their own tree.
TSAN_TESTS=(test_locks test_refobject test_singleton test_trace test_variant test_number_format test_listener
  test_change_watch test_shell_change_notification
  test_connection test_messenger_handler test_client_commit test_engine_connection test_tellport
  test_com_server test_com_registrar test_com_types test_browse_server test_browse_object)
build_tsan() {
  cmake -S . -B build-tsan -G Ninja "${CHECK_FLAGS[@]}" -DVSO_TSAN=ON -DVSO_BUILD_BENCH=OFF
  cmake --build build-tsan -j "$(jobs)" --target "${TSAN_TESTS[@]}"
}
# Through CTest, several at a time as in the sanitizer tree: most of them wait on
# peers and threads rather than compute. A long program is there as its shards
# (name/0, name/1, ...).
run_tsan_tests() {
  local names
  names=$(IFS='|'; echo "${TSAN_TESTS[*]}")
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$(test_jobs)" --timeout 300 -R "^($names)(/[0-9]+)?\$"
}

# libFuzzer targets, built with clang in their own tree: light optimisation, line tables,
# unity builds of the libraries and lld, since the runs are brief and the tree's build is
# most of the phase.
FUZZ_TARGETS=(fuzz_partitions fuzz_compimage fuzz_error_blob fuzz_smtp_reply fuzz_xml_text fuzz_xml_binary
  fuzz_engine_packet fuzz_hive fuzz_resource_archive fuzz_wire_request fuzz_task_script fuzz_task_log
  fuzz_network_xml fuzz_legacy_import)
build_fuzz() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVSO_FUZZ=ON -DVSO_UNITY_BUILD=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
  cmake --build build-fuzz -j "$(jobs)" --target "${FUZZ_TARGETS[@]}"
}

# Each target's seeds, written into its corpus folder.
fuzz_seeds() {
  local target=$1 corpus=$2
  rm -rf "$corpus"
  case "$target" in
    fuzz_partitions) python3 fuzz/report/diskimage/make_seeds.py "$corpus" ;;
    fuzz_compimage) python3 fuzz/report/diskimage/make_comp_seeds.py "$corpus" ;;
    fuzz_error_blob) python3 fuzz/agent/core/make_blob_seeds.py "$corpus" ;;
    fuzz_smtp_reply) mkdir -p "$corpus" && printf '\x03250-a\r\n250 b\r\n' > "$corpus/multiline" ;;
    fuzz_xml_text) python3 fuzz/agent/text/make_xml_seeds.py "$corpus" "$corpus.unused" && rm -rf "$corpus.unused" ;;
    fuzz_xml_binary) python3 fuzz/agent/text/make_xml_seeds.py "$corpus.unused" "$corpus" && rm -rf "$corpus.unused" ;;
    fuzz_engine_packet) python3 fuzz/agent/messaging/make_packet_seeds.py "$corpus" ;;
    fuzz_hive) sh fuzz/platform/make_hive_seeds.sh "$corpus" ;;
    fuzz_resource_archive) python3 fuzz/platform/make_archive_seeds.py "$corpus" ;;
    fuzz_wire_request) python3 fuzz/platform/make_wire_seeds.py "$corpus" ;;
    fuzz_task_script) sh fuzz/agent/script/make_script_seeds.sh "$corpus" ;;
    fuzz_task_log) sh fuzz/agent/notify/make_log_seeds.sh "$corpus" ;;
    fuzz_network_xml) mkdir -p "$corpus" && cp tests/report/network/data/*.xml "$corpus/" ;;
    fuzz_legacy_import) sh fuzz/report/network/make_legacy_seeds.sh "$corpus" ;;
  esac
}

# Each target's options beside its time: the longest input, its dictionary.
fuzz_options() {
  case "$1" in
    fuzz_partitions) echo -max_len=65536 -dict=fuzz/report/diskimage/fuzz_partitions.dict ;;
    fuzz_compimage) echo -max_len=65536 -dict=fuzz/report/diskimage/fuzz_compimage.dict ;;
    fuzz_error_blob) echo -max_len=4096 -dict=fuzz/agent/core/fuzz_error_blob.dict ;;
    fuzz_smtp_reply) echo -max_len=1048576 ;;
    fuzz_xml_text) echo -max_len=65536 -dict=fuzz/agent/text/xml.dict ;;
    fuzz_engine_packet) echo -max_len=4096 ;;
    fuzz_hive) echo -max_len=65536 -dict=fuzz/platform/fuzz_hive.dict ;;
    fuzz_task_script) echo -max_len=65536 -dict=fuzz/agent/text/xml.dict ;;
    # The reader's lines about the logs it passes over go to the closed standard error.
    fuzz_task_log) echo -max_len=65536 -close_fd_mask=2 -dict=fuzz/agent/notify/fuzz_task_log.dict ;;
    fuzz_network_xml) echo -max_len=65536 -dict=fuzz/agent/text/xml.dict ;;
    fuzz_legacy_import) echo -max_len=16384 -dict=fuzz/report/network/legacy.dict ;;
    *) echo -max_len=65536 ;;
  esac
}

# Runs every target for the given seconds, as many at once as there are cores (each
# is one process on one core). A target's output goes to build-fuzz/logs/: one line
# of it is shown when the run ends well, all of it when the run fails.
run_fuzz() {
  local seconds=$1 logs=build-fuzz/logs target pid rc failed=0 next=0
  local -A running=()
  rm -rf "$logs" && mkdir -p "$logs"
  for target in "${FUZZ_TARGETS[@]}"; do fuzz_seeds "$target" "build-fuzz/corpus-$target"; done
  while [ "$next" -lt "${#FUZZ_TARGETS[@]}" ] || [ "${#running[@]}" -gt 0 ]; do
    if [ "$next" -lt "${#FUZZ_TARGETS[@]}" ] && [ "${#running[@]}" -lt "$(jobs)" ]; then
      target=${FUZZ_TARGETS[$next]}
      next=$((next + 1))
      # shellcheck disable=SC2046
      "$(find build-fuzz/fuzz -type f -name "$target" -perm -u+x | head -n 1)" -max_total_time="$seconds" \
        -timeout=10 -print_final_stats=1 $(fuzz_options "$target") "build-fuzz/corpus-$target" \
        > "$logs/$target.log" 2>&1 &
      running[$!]=$target
      continue
    fi
    rc=0
    wait -n -p pid "${!running[@]}" || rc=$?
    target=${running[$pid]}
    unset "running[$pid]"
    if [ "$rc" -eq 0 ]; then
      echo "== $target: $(grep -E '^Done [0-9]+ runs' "$logs/$target.log" || echo 'ended')"
    else
      echo "== $target failed (exit code $rc):"
      cat "$logs/$target.log"
      echo "$target failed (exit code $rc): its output is above" >&2
      failed=1
    fi
  done
  return "$failed"
}

# Sourced: the functions only.
(return 0 2>/dev/null) && return 0
case "${1:-demo}" in
  deps) install_deps ;;
  build) install_deps; build_release ;;
  demo) install_deps; build_release; run_demo build/bin ;;
  # The demo alone, of the programs already built in a bin folder (the tests use it).
  demo-run) run_demo "${2:-build/bin}" ;;
  test) install_deps; run_tests ;;
  *) echo "usage: $0 [deps|build|demo|demo-run [BIN]|test]" >&2; exit 2 ;;
esac
