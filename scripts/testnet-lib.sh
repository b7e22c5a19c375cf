# Sourced (never run) by scripts/testnet and scripts/build-and-run: builds
# what a private network on loopback needs, writes a fresh one with
# vek-testnet, starts its processes, and stops everything the script
# started when it ends or gets Ctrl-C (which then exits 0).
#
# The caller sets `here` (the source tree) before sourcing. VEK_PREBUILT_DIR
# names a build tree that already holds vek and vek-testnet: nothing is
# installed or built then (the tests use it to run the scripts against
# their own build).

source "$here/scripts/build-lib.sh"

testnet_pids=()
testnet_dir=""

# Sets testnet_vek and testnet_gen, building them unless VEK_PREBUILT_DIR
# is set.
testnet_build() {
  local build
  if [ -n "${VEK_PREBUILT_DIR:-}" ]; then
    build=$VEK_PREBUILT_DIR
  else
    bash "$here/scripts/install-deps"
    build="${VEK_TESTNET_BUILD_DIR:-$here/build-testnet}"
    vek_build "$build" "vek vek-testnet" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVEK_TESTS=ON -DVEK_BENCH=OFF
  fi
  testnet_vek="$build/src/app/main/vek"
  testnet_gen="$build/test/testnet/vek-testnet"
}

# Runs the command given, every EVERY seconds, until it succeeds or LIMIT
# seconds have passed by the clock; it is asked once more at the end, so
# that what came while a loaded machine overran the bound still counts.
# testnet_poll LIMIT EVERY COMMAND...
testnet_poll() {
  local end=$((SECONDS + $1)) every=$2
  shift 2
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      "$@" && return 0
      return 1
    fi
    sleep "$every"
  done
}

# Keeps PID to stop with the network.
testnet_track() { testnet_pids+=("$1"); }

testnet_stop() {
  trap - INT TERM EXIT
  if [ ${#testnet_pids[@]} -gt 0 ]; then
    kill -TERM "${testnet_pids[@]}" 2>/dev/null || true
    wait "${testnet_pids[@]}" 2>/dev/null || true
  fi
  [ -z "$testnet_dir" ] || echo "stopped; logs stay in $testnet_dir"
}

# Writes a network into DIR (made when missing; a new directory under /tmp
# when empty) with vek-testnet and the extra ARGS (--relays N, --exits K,
# --authorities A --vek PATH); from then on an exit or Ctrl-C stops
# whatever was tracked.
testnet_make() {
  local dir=$1
  shift
  [ -n "$dir" ] || dir=$(mktemp -d "${TMPDIR:-/tmp}/vek-testnet.XXXXXX")
  mkdir -p "$dir"
  testnet_dir=$(cd "$dir" && pwd)
  trap 'testnet_stop; exit 0' INT TERM
  trap testnet_stop EXIT
  "$testnet_gen" "$testnet_dir" "$@" > "$testnet_dir/network.txt"
}

# Whether the roles after a relay's fingerprint in network.txt ("exit",
# "middle", "hsdir", space-separated) name an exit.
testnet_is_exit() { case " $1 " in *" exit "*) return 0 ;; esac; return 1; }

# The exits' resolver becomes NAMESERVER ("127.0.0.1:PORT") instead of
# 127.0.0.1 port 53. Before testnet_start.
testnet_use_resolver() {
  local kind name addr fingerprint roles
  while read -r kind name addr fingerprint roles; do
    [ "$kind" = relay ] && testnet_is_exit "$roles" || continue
    echo "nameserver $1" > "$testnet_dir/$name/resolv.conf"
  done < "$testnet_dir/network.txt"
}

# Starts the daemon whose directory is $1.
testnet_start_daemon() {
  "$testnet_vek" -f "$1/vekrc" --RunAsDaemon 0 \
    >/dev/null 2>"$1/stderr.log" &
  testnet_track $!
}

# Waits (60 s at most) until the relay whose directory is $1 listens on its
# ORPort. A client that asks a relay for directory documents before then
# marks it down until the consensus changes, which on this network it never
# does; with too few relays left it cannot build a circuit.
testnet_wait_listening() {
  local notice="$1/notice.log"
  testnet_poll 60 0.1 grep -q "Opened OR listener" "$notice" 2>/dev/null &&
    return 0
  echo "$(basename "$1") does not listen yet: see $notice"
}

# Starts every authority and relay, then (once they listen) the clients,
# printing each one's ports; sets testnet_socks, testnet_tunnel and
# testnet_dns (the first client's ports).
testnet_start() {
  local kind name addr fingerprint roles server servers=() shown
  local client clients=()
  while read -r kind name addr fingerprint roles; do
    case "$kind" in
      authority) testnet_start_daemon "$testnet_dir/$name"
             servers+=("$testnet_dir/$name")
             echo "$name ORPort $addr DirPort $fingerprint logs: $testnet_dir/$name" ;;
      relay) testnet_start_daemon "$testnet_dir/$name"
             servers+=("$testnet_dir/$name")
             shown=""
             testnet_is_exit "$roles" && shown="(exit) "
             echo "$name ORPort $addr ${shown}logs: $testnet_dir/$name" ;;
      client) # "client SOCKS TUNNEL DNS [NAME CONTROL [ipv6]]"
             client=${roles%% *}
             [ -n "$client" ] || client=client
             if [ ${#clients[@]} = 0 ]; then
               testnet_socks=$name testnet_tunnel=$addr testnet_dns=$fingerprint
             fi
             clients+=("$client $name $addr $fingerprint") ;;
    esac
  done < "$testnet_dir/network.txt"
  for server in "${servers[@]}"; do
    testnet_wait_listening "$server"
  done
  for client in "${clients[@]}"; do
    read -r name kind addr fingerprint <<< "$client"
    testnet_start_daemon "$testnet_dir/$name"
    echo "$name SocksPort $kind HTTPTunnelPort $addr DNSPort $fingerprint" \
         "logs: $testnet_dir/$name"
  done
}

# Starts the onion services of a network written with --onion; sets
# testnet_service_hs (where the daemon writes the first one's keys and
# hostname).
testnet_start_service() {
  local kind target hs name
  testnet_service_hs=""
  while read -r kind target hs name; do
    [ "$kind" = service ] || continue
    name=${name:-service}
    [ -n "$testnet_service_hs" ] || testnet_service_hs=$hs
    testnet_start_daemon "$testnet_dir/$name"
    echo "$name for $target logs: $testnet_dir/$name"
  done < "$testnet_dir/network.txt"
}

# Whether the client reaches the onion service ADDRESS: a SOCKS request
# through it passes the descriptor fetch, the introduction and the
# rendezvous. The client's SocksPort has ExtendedErrors, whose replies
# 0xF0 to 0xF7 name a failed onion stage; the service's own answer (a page,
# or the refusal of 127.0.0.1:8000 when nothing serves there) means the
# way is open, and the circuits stay for the next request. Gives up after
# SECONDS.
testnet_reaches_onion() {
  local said
  said=$(curl -sS --max-time "$2" --socks5-hostname "$testnet_socks" \
    -o /dev/null "http://$1/" 2>&1) && return 0
  case "$said" in
    *"SOCKS5"*"(24"[0-7]")"*|*"timed out"*|*"Timeout"*) return 1 ;;
    *"SOCKS5"*) return 0 ;;
  esac
  return 1
}

# Waits (SECONDS, default 120, at most), saying so, until the service has
# written its address, uploaded its descriptors and the client reaches it
# (a curl line pasted then works at once); prints the address and sets
# testnet_onion ("<56 letters>.onion"), or says where to look and fails.
testnet_wait_service_reachable() {
  local limit=${1:-120} hostname="$testnet_service_hs/hostname"
  local info="$testnet_dir/service/info.log" start=$SECONDS stage="" next left
  local said=$SECONDS
  echo "waiting (at most $limit s) for the onion service to publish its" \
       "descriptors and the client to reach it..."
  while left=$((limit - (SECONDS - start))); [ "$left" -gt 0 ]; do
    if [ ! -s "$hostname" ]; then
      next="its address"
    elif ! grep -q "Uploading hidden service descriptor: finished with" \
           "$info" 2>/dev/null; then
      next="its descriptors to be uploaded"
    elif testnet_reaches_onion "$(cat "$hostname")" "$((left < 30 ? left : 30))"; then
      testnet_onion=$(cat "$hostname")
      echo "service address $testnet_onion (reached in $((SECONDS - start)) s)"
      return 0
    else
      next="the client to reach it"
    fi
    # Each new stage, and every 20 s of the same one.
    if [ "$next" != "$stage" ] || [ $((SECONDS - said)) -ge 20 ]; then
      stage=$next
      said=$SECONDS
      echo "  waiting for $stage ($((SECONDS - start)) s)"
    fi
    sleep 1
  done
  echo "the onion service is not reachable yet (waited for $stage):" \
       "see $testnet_dir/service and $testnet_dir/client"
  return 1
}

# Waits (SECONDS, default 60, at most) until the client can carry
# traffic; prints the log line that says so, or where to look. Fails when
# it cannot yet.
testnet_wait_bootstrap() {
  local notice="$testnet_dir/client/notice.log"
  echo "waiting (at most ${1:-60} s) for the client to bootstrap..."
  testnet_poll "${1:-60}" 1 grep -q "Bootstrapped 100%" "$notice" \
    2>/dev/null || true
  grep "Bootstrapped 100%" "$notice" 2>/dev/null && return 0
  echo "the client has not bootstrapped yet: see $notice"
  return 1
}

# Waits (SECONDS, default 60, at most) until the consensus of every exit
# lists every relay: on a voted network the client may bootstrap before an
# exit has its first consensus, and until then the exit takes the other
# relays for strangers and refuses the streams they bring. Fails, saying
# where to look, when an exit does not know them in time.
testnet_wait_exits_know_relays() {
  local kind name addr fingerprint roles relays=() exits=() exit relay late
  while read -r kind name addr fingerprint roles; do
    [ "$kind" = relay ] || continue
    relays+=("$name")
    if testnet_is_exit "$roles"; then exits+=("$name"); fi
  done < "$testnet_dir/network.txt"
  testnet_poll "${1:-60}" 1 testnet_exits_know_relays && return 0
  echo "$late does not know every relay yet: see $testnet_dir/$late"
  return 1
}

# Whether every exit of the caller's EXITS lists each of its RELAYS; sets
# the caller's LATE to an exit that does not.
testnet_exits_know_relays() {
  late=""
  for exit in ${exits[@]+"${exits[@]}"}; do
    for relay in ${relays[@]+"${relays[@]}"}; do
      grep -q "^r $relay " \
        "$testnet_dir/$exit/cached-microdesc-consensus" 2>/dev/null ||
        late=$exit
    done
  done
  [ -z "$late" ]
}
