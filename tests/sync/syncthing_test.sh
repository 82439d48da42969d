#!/usr/bin/env bash
# Two machines, one memory: two Syncthing instances on loopback share one
# memory directory each, with a Tolmere service (TOLMERE_MACHINE set) on
# each, and contrib/stignore as the folder's .stignore.
#
# Usage: tests/sync/syncthing_test.sh TOLMERE_BINARY
#
# Everything runs under a temporary directory (HOME, Syncthing's config and
# database, the memory directories) and talks to 127.0.0.1 only: discovery,
# relays, NAT traversal, usage reporting, crash reporting and upgrades are
# off, and each device knows the other as tcp://127.0.0.1:<port>. Every wait
# has a deadline; the whole run stops by itself within SYNC_TEST_SECONDS
# (default 110). Prints the measured figures; exits non-zero on a failure.
set -euo pipefail

# The similar lookup of the receiving machine sees a memory that arrived by
# sync only once external changes reach the index (the live view of the
# directory). Until then its result is measured and reported, not asserted.
EXPECT_SIMILAR_ON_OTHER=${EXPECT_SIMILAR_ON_OTHER:-1}

TOLMERE=$(readlink -f "${1:?usage: $0 TOLMERE_BINARY}")
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
LIMIT=${SYNC_TEST_SECONDS:-200}
command -v syncthing >/dev/null || { echo "FAIL: syncthing is not installed (scripts/bootstrap)"; exit 1; }
command -v curl >/dev/null || { echo "FAIL: curl is not installed (scripts/bootstrap)"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolmere-sync-XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_SYNC_WORK:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
START=$(date +%s)
FAILURES=0

fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
ms() { echo $(($(date +%s%N) / 1000000)); }
past_limit() { [ $(($(date +%s) - START)) -ge "$LIMIT" ]; }

# Waits until the command succeeds, at most $1 seconds (and never past the
# run's limit); returns its status.
wait_for() {
  local seconds=$1
  shift
  local until=$(($(ms) + seconds * 1000))
  while ! "$@" >/dev/null 2>&1; do
    if [ "$(ms)" -ge "$until" ] || past_limit; then return 1; fi
    sleep 0.05
  done
}

# Ports below the range the kernel hands out to connecting sockets, so that
# other tests' clients never hold one of ours.
read -r EPHEMERAL_LOW _ </proc/sys/net/ipv4/ip_local_port_range
PORT_LOW=10000
PORT_SPAN=$((EPHEMERAL_LOW > PORT_LOW + 1000 ? EPHEMERAL_LOW - PORT_LOW : 20000))
free_port() {
  local p
  while :; do
    p=$((PORT_LOW + RANDOM % PORT_SPAN))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && ! grep -qw "$p" "$WORK/ports" 2>/dev/null; then
      echo "$p" >>"$WORK/ports"
      echo "$p"
      return
    fi
  done
}

# --- Syncthing -------------------------------------------------------------

declare -A ID SYNC_PORT GUI_PORT KEY DIR PORT
for m in a b; do
  mkdir -p "$WORK/home-$m" "$WORK/st-$m" "$WORK/mem-$m/.stfolder"
  cp "$SOURCE_DIR/contrib/stignore" "$WORK/mem-$m/.stignore"
  DIR[$m]=$WORK/mem-$m
  SYNC_PORT[$m]=$(free_port)
  GUI_PORT[$m]=$(free_port)
  PORT[$m]=$(free_port)
  KEY[$m]=key-$m-$RANDOM$RANDOM
  ID[$m]=$(HOME="$WORK/home-$m" syncthing generate --home="$WORK/st-$m" --no-default-folder \
    --skip-port-probing 2>&1 | sed -n 's/.*Device ID: \([A-Z0-9-]*\).*/\1/p')
  [ -n "${ID[$m]}" ] || { echo "FAIL: syncthing generate gave no device id"; exit 1; }
done

write_config() {
  local m=$1 other=$2
  cat >"$WORK/st-$m/config.xml" <<EOF
<configuration version="36">
    <folder id="memory" label="memory" path="${DIR[$m]}" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="true" fsWatcherDelayS="1" ignorePerms="false" autoNormalize="true">
        <filesystemType>basic</filesystemType>
        <device id="${ID[$m]}" introducedBy=""></device>
        <device id="${ID[$other]}" introducedBy=""></device>
        <minDiskFree unit="%">0</minDiskFree>
        <maxConflicts>10</maxConflicts>
        <markerName>.stfolder</markerName>
        <maxConcurrentWrites>2</maxConcurrentWrites>
    </folder>
    <device id="${ID[$m]}" name="$m" compression="metadata" introducer="false" skipIntroductionRemovals="false" introducedBy="">
        <address>dynamic</address>
    </device>
    <device id="${ID[$other]}" name="$other" compression="metadata" introducer="false" skipIntroductionRemovals="false" introducedBy="">
        <address>tcp://127.0.0.1:${SYNC_PORT[$other]}</address>
        <paused>false</paused>
        <autoAcceptFolders>false</autoAcceptFolders>
    </device>
    <gui enabled="true" tls="false" debugging="false">
        <address>127.0.0.1:${GUI_PORT[$m]}</address>
        <apikey>${KEY[$m]}</apikey>
    </gui>
    <options>
        <listenAddress>tcp://127.0.0.1:${SYNC_PORT[$m]}</listenAddress>
        <globalAnnounceServer></globalAnnounceServer>
        <globalAnnounceEnabled>false</globalAnnounceEnabled>
        <localAnnounceEnabled>false</localAnnounceEnabled>
        <reconnectionIntervalS>2</reconnectionIntervalS>
        <relaysEnabled>false</relaysEnabled>
        <startBrowser>false</startBrowser>
        <natEnabled>false</natEnabled>
        <urAccepted>-1</urAccepted>
        <urSeen>3</urSeen>
        <urURL></urURL>
        <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
        <releasesURL></releasesURL>
        <crashReportingURL></crashReportingURL>
        <crashReportingEnabled>false</crashReportingEnabled>
        <stunKeepaliveStartS>0</stunKeepaliveStartS>
        <stunKeepaliveMinS>0</stunKeepaliveMinS>
        <stunServer></stunServer>
        <announceLANAddresses>false</announceLANAddresses>
        <setLowPriority>false</setLowPriority>
    </options>
</configuration>
EOF
}
write_config a b
write_config b a

start_syncthing() {
  local m=$1
  HOME="$WORK/home-$m" STNOUPGRADE=1 STNODEFAULTFOLDER=1 syncthing serve --home="$WORK/st-$m" \
    --no-browser --no-restart --no-upgrade --logfile="$WORK/st-$m.log" >"$WORK/st-$m.out" 2>&1 &
  PIDS+=($!)
}

st() {  # st MACHINE METHOD PATH
  curl -sf -m 10 -X "$2" -H "X-API-Key: ${KEY[$1]}" "http://127.0.0.1:${GUI_PORT[$1]}$3"
}

connected() { st a GET /rest/system/connections | grep -q '"connected": *true'; }

# --- Tolmere ---------------------------------------------------------------

start_tolmere() {
  local m=$1
  MEMORY_DIR="${DIR[$m]}" TOLMERE_MACHINE="$m" PORT="${PORT[$m]}" TOLMERE_BIND=127.0.0.1 \
    HOME="$WORK/home-$m" "$TOLMERE" >"$WORK/tolmere-$m.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 curl -sf -m 2 "http://127.0.0.1:${PORT[$m]}/health" || { echo "FAIL: tolmere $m did not start"; exit 1; }
}

api() {  # api MACHINE METHOD PATH [BODY]
  curl -s -m 10 -X "$2" -H 'Content-Type: application/json' ${4:+--data-binary "$4"} \
    "http://127.0.0.1:${PORT[$1]}$3"
}

tool() {  # tool MACHINE NAME ARGS_JSON: the result's JSON as the RPC reply holds it
  api "$1" POST /mcp "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$2\",\"arguments\":$3}}"
}

has() {  # has MACHINE METHOD PATH TEXT
  api "$1" "$2" "$3" | grep -qF -- "$4"
}

# --- A persona that arrives late is not overwritten -------------------------

# Machine a holds the person's persona; machine b's service starts on an
# empty directory before the two have connected.
PERSONA='---
description: Real persona
type: soul
---

Ann, who writes in short sentences.'
printf '%s\n' "$PERSONA" >"${DIR[a]}/SOUL.md"
start_tolmere a
start_tolmere b
[ -e "${DIR[b]}/SOUL.md" ] && fail "b seeded a SOUL.md at start-up"
t0=$(ms)
start_syncthing a
start_syncthing b
wait_for 60 connected || {
  echo "FAIL: the two syncthing instances did not connect"
  tail -n 20 "$WORK"/st-*.log "$WORK"/st-*.out
  exit 1
}
echo "syncthing connected after $(($(ms) - t0)) ms"
wait_for 30 grep -q "Ann, who writes" "${DIR[b]}/SOUL.md" || fail "the persona did not reach b"
has b GET /soul "Ann, who writes" || fail "b's /soul does not give the persona that arrived"
grep -q "Ann, who writes" "${DIR[a]}/SOUL.md" || fail "a's persona was overwritten"
ls "${DIR[a]}" "${DIR[b]}" | grep -q 'SOUL.*conflict' && fail "the persona has a conflict copy"

# --- New memories travel, and the other machine finds them -----------------

PROPAGATION=()
SIMILAR_FOUND=0
for i in 1 2 3 4 5 6; do
  if [ $((i % 2)) = 1 ]; then from=a to=b; else from=b to=a; fi
  name="travel-$i-$from"
  word="zephyr$i$from"
  t0=$(ms)
  api "$from" POST /memories/create \
    "{\"name\":\"$name\",\"description\":\"Route $word notes\",\"content\":\"Went by $word.\"}" >/dev/null
  if wait_for 30 has "$to" GET /memories "\"name\":\"$name\""; then
    PROPAGATION+=($(($(ms) - t0)))
  else
    fail "$name did not reach $to's list"
    continue
  fi
  has "$to" GET "/memories/search?q=$word" "\"name\":\"$name\"" || fail "$to's search does not find $name"
  tool "$to" memory_search "{\"query\":\"$word\"}" | grep -qF "$name" || fail "$to's memory_search does not find $name"
  if wait_for 2 has "$to" GET "/memories/similar?q=$word" "\"name\":\"$name\""; then
    SIMILAR_FOUND=$((SIMILAR_FOUND + 1))
  fi
done
sorted=$(printf '%s\n' "${PROPAGATION[@]}" | sort -n | tr '\n' ' ')
echo "propagation to the other machine's list (ms, sorted): $sorted"
echo "similar lookup on the other machine found $SIMILAR_FOUND of 6 within 2 s"
if [ "$EXPECT_SIMILAR_ON_OTHER" = 1 ] && [ "$SIMILAR_FOUND" != 6 ]; then
  fail "the other machine's similar lookup found $SIMILAR_FOUND of 6"
fi

# --- Concurrent writes leave a conflict both sides show attached -----------

api a POST /memories/create '{"name":"shared","description":"Shared","content":"Base."}' >/dev/null
wait_for 30 has b GET /memories '"name":"shared"' || fail "shared did not reach b"
sleep 1.5
st a POST "/rest/system/pause?device=${ID[b]}" >/dev/null
st b POST "/rest/system/pause?device=${ID[a]}" >/dev/null
wait_for 10 bash -c "! curl -sf -m 2 -H 'X-API-Key: ${KEY[a]}' http://127.0.0.1:${GUI_PORT[a]}/rest/system/connections | grep -q '\"connected\": *true'" ||
  fail "pausing did not disconnect"
api a POST '/memories/create?mode=append' '{"name":"shared","content":"Added on a."}' >/dev/null
api b POST '/memories/create?mode=append' '{"name":"shared","content":"Added on b."}' >/dev/null
st a POST "/rest/db/scan?folder=memory" >/dev/null || true
st b POST "/rest/db/scan?folder=memory" >/dev/null || true
t0=$(ms)
st a POST "/rest/system/resume?device=${ID[b]}" >/dev/null
st b POST "/rest/system/resume?device=${ID[a]}" >/dev/null
copy_on() { ls "${DIR[$1]}" | grep -q '^shared\.sync-conflict-.*\.md$'; }
# Usually well under a second; now and then syncthing takes a minute or
# more to tell the two versions apart, so the wait is long.
if wait_for 100 copy_on a && wait_for 30 copy_on b; then
  echo "conflict copy on both sides $(($(ms) - t0)) ms after reconnecting"
  copy=$(ls "${DIR[a]}" | grep '^shared\.sync-conflict-.*\.md$' | head -1)
  for m in a b; do
    read=$(tool "$m" memory_read '{"name":"shared"}')
    echo "$read" | grep -qF "$copy" || fail "$m's memory_read does not show the conflict copy: $read"
    tool "$m" memory_list '{}' | grep -qF "\\\"name\\\":\\\"${copy%.md}\\\"" &&
      fail "$m's memory_list lists the conflict copy as a memory"
    has "$m" GET "/memories/shared?conflicts" "\"conflicts\":[\"$copy\"]" || fail "$m's GET ?conflicts misses the copy"
  done
  api b POST /conflicts '{"name":"shared","action":"merge"}' | grep -q '"status":"resolved"' || fail "resolve on b failed"
  merged() { grep -q "Added on a." "${DIR[$1]}/shared.md" && grep -q "Added on b." "${DIR[$1]}/shared.md" && ! copy_on "$1"; }
  wait_for 30 merged a || fail "a does not hold the merged memory without copies"
  merged b || fail "b does not hold the merged memory without copies"
else
  fail "no conflict copy on both sides"
  ls -la "${DIR[a]}" "${DIR[b]}"
fi

# --- The per-machine journal keeps every entry on both sides ----------------

NOTES=40
for m in a b; do
  (for i in $(seq 1 $NOTES); do api "$m" POST /journal "{\"entry\":\"note-$m-$i\"}" >/dev/null; done) &
  PIDS+=($!)
done
wait "${PIDS[-1]}" "${PIDS[-2]}" || true
same_journal() {
  local f
  for f in "${DIR[a]}"/journal/{a,b}/journal.log; do
    cmp -s "$f" "${DIR[b]}${f#"${DIR[a]}"}" || return 1
  done
}
t0=$(ms)
wait_for 30 same_journal || fail "the journals did not settle on both sides"
echo "journals identical on both sides $(($(ms) - t0)) ms after the last note"
for m in a b; do
  day=$(api "$m" GET /journal)
  count=$(echo "$day" | grep -o 'note-[ab]-[0-9]*' | sort -u | wc -l)
  logs=$(cat "${DIR[$m]}"/journal/*/journal.log | wc -l)
  echo "machine $m: $count of $((2 * NOTES)) notes in GET /journal; $logs journal.log lines in all"
  [ "$count" = $((2 * NOTES)) ] || fail "$m's journal holds $count of $((2 * NOTES)) notes"
done
conflicts=$(find "${DIR[a]}" "${DIR[b]}" -name '*sync-conflict*' | wc -l)
echo "conflict copies left anywhere: $conflicts"
[ "$conflicts" = 0 ] || fail "conflict copies left: $(find "${DIR[a]}" "${DIR[b]}" -name '*sync-conflict*')"
[ -e "${DIR[a]}/journal/b/index.json" ] && fail "b's index.json reached a (contrib/stignore)"
[ -e "${DIR[b]}/journal/a/index.json" ] && fail "a's index.json reached b (contrib/stignore)"
for m in a b; do
  [ -e "${DIR[$m]}/journal/$m/index.json" ] || fail "$m keeps no index.json of its own"
  [ -e "${DIR[$m]}/index.json" ] && fail "$m wrote index.json into the shared directory"
  [ -e "${DIR[$m]}/journal/$(date +%F).md" ] && fail "$m wrote the shared journal"
done

echo "elapsed $(($(date +%s) - START)) s"
if [ "$FAILURES" -gt 0 ]; then
  echo "$FAILURES failure(s)"
  exit 1
fi
echo "PASS"
