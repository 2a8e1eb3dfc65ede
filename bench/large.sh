# The large-store section of bench/run, sourced by it (it uses bench/run's
# helpers and settings): a store of NETWORKS networks of 255 registered
# peers each, made with SQL (bench_prepare --networks), and what the hub
# does there:
#
#   - after one registration in one network, a fetch of one peer of each
#     other network: the share of answers that came from the store;
#   - fetch-state spread over every peer of every network (bench_loadgen
#     --keys, closed loop, on the wrk CPUs) alone, beside 100 registrations a
#     second, and beside 1,000 registrations a second for 8 s (open loop on
#     the side CPUs, latency from when each was due);
#   - 2,000 watches over 1,000 networks (bench_watchers --networks): the last
#     watcher of a registration's network, the watchers of other networks
#     woken, and the hub's CPU for 20 registrations a second in networks
#     nobody watches;
#   - with HUB_VIEW_BYTES=33554432: resident memory before and after every
#     network's state is fetched twice, and a hot set of 100 networks;
#   - a /metrics scrape, and start-up to the first accepted connection.
#
# Shares of answers come from the hub's hub_state_answers_total counters
# (HUB_OPS_LISTEN). Every section but the bounded one gives the hub's view
# room for the whole store: HUB_VIEW_BYTES stays at its default (256 MiB)
# up to 2,000 networks, and is 120 KiB a network beyond (1.2 GB at
# 10,000), or HUB_BENCH_VIEW_BYTES. large_store measures; large_store_rows
# prints the rows.

# The two counters of hub_state_answers_total now: "VIEW STORE".
answers_now() {
  curl -s "http://127.0.0.1:$OPS_PORT/metrics" | awk '
    /^hub_state_answers_total\{source="view"\}/ { v = $2 }
    /^hub_state_answers_total\{source="store"\}/ { s = $2 }
    END { printf "%d %d\n", v, s }'
}
# A metric's value now ($1: its name with labels as printed), or "-".
metric_now() {
  curl -s "http://127.0.0.1:$OPS_PORT/metrics" | awk -v m="$1" '$1 == m { v = $2 } END { print (v == "" ? "-" : v) }'
}
# Percent of the answers between readings $1 and $2 ("VIEW STORE") that
# came from source $3 (view or store).
answers_pct() {
  awk -v a="$1" -v b="$2" -v src="$3" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    v = y[1] - x[1]; s = y[2] - x[2]
    if (v + s == 0) { print "-"; exit }
    printf "%.1f", (src == "view" ? v : s) * 100 / (v + s) }'
}

# Fetch-state against the large store with keys of its keys.txt; the
# arguments are further bench_loadgen options.
big_fetch() {
  "${ON_WRK[@]}" "$TOOLS/bench_loadgen" --port "$HUB_PORT" --path /peer/fetch-state/ --keys "$TMP/big/keys.txt" "$@"
}
# Registrations of peers of the large store, on the side CPUs.
big_register() {
  "${ON_SIDE[@]}" "$TOOLS/bench_loadgen" --port "$HUB_PORT" --method POST --path /peer/init/ \
    --header "Content-Type: application/json" --body "$REG_BODY" --keys "$TMP/big/keys.txt" "$@"
}
# Starts the hub on the large store with the operations listener, and the
# further environment given (VAR=value words).
start_big() {
  HUB_ENV=("HUB_OPS_LISTEN=127.0.0.1:$OPS_PORT" "$@")
  start_hub big
  HUB_ENV=()
}

large_store() {
  local out a0 a1 reg_pid fetch_pid hold_pid t0 t1 watched
  say "large store: $NETWORKS networks of 255 registered peers, made with SQL"
  mkdir -p "$TMP/big"
  "$TOOLS/bench_prepare" "$TMP/big" 255 255 --networks "$NETWORKS"
  OPS_PORT=$(free_port)
  REG_BODY=$(printf '{"EncPubKey":"%s","PubSignKey":"%s"}' "$(openssl rand -base64 32)" "$(openssl rand -base64 32)")
  local all=$((NETWORKS * 255))
  BIG_VIEW=${HUB_BENCH_VIEW_BYTES:-$((NETWORKS * 120 * 1024 > 268435456 ? NETWORKS * 120 * 1024 : 268435456))}

  say "  locality: one registration, then one peer of each other network"
  start_big "HUB_VIEW_BYTES=$BIG_VIEW"
  big_fetch --key-step 255 --requests "$NETWORKS" --connections 8 --threads 1 --duration 600 >/dev/null
  curl -s -o /dev/null -X POST -H "Authorization: $(printf 'Basic %s' "$(printf 'bench:%s' "$(head -1 "$TMP/big/keys.txt")" | base64 -w0)")" \
    -H "Content-Type: application/json" --data "$REG_BODY" "$HUB_URL/peer/init/"
  a0=$(answers_now)
  big_fetch --key-first 255 --key-step 255 --requests $((NETWORKS - 1)) --connections 8 --threads 1 --duration 600 >/dev/null
  a1=$(answers_now)
  BIG_LOCAL_STORE=$(answers_pct "$a0" "$a1" store)

  say "  fetch-state spread over all $all peers, alone and beside registrations"
  # Every peer once first, so that what the view can hold of them is in it.
  big_fetch --requests "$all" --connections "$CONNS" --threads "$WRK_THREADS" --duration 600 >/dev/null
  a0=$(answers_now)
  out=$(big_fetch --key-random --connections "$CONNS" --threads "$WRK_THREADS" --warmup "$WARM" --duration "$DUR")
  a1=$(answers_now)
  BIG_RPS=$(printf '%.0f' "$(field rate "$out")") BIG_RPS_VIEW=$(answers_pct "$a0" "$a1" view)
  start_bg "$TMP/reg100.out" big_register --key-random --rate 100 --connections 8 --threads 1 --duration $((WARM + DUR + 2))
  reg_pid=$LAST_PID
  sleep 1
  a0=$(answers_now)
  out=$(big_fetch --key-random --connections "$CONNS" --threads "$WRK_THREADS" --warmup "$WARM" --duration "$DUR")
  a1=$(answers_now)
  wait "$reg_pid" 2>/dev/null || true
  BIG_RPS100=$(printf '%.0f' "$(field rate "$out")") BIG_RPS100_VIEW=$(answers_pct "$a0" "$a1" view)
  BIG_REG100=$(cat "$TMP/reg100.out")
  start_bg "$TMP/fetch1000.out" big_fetch --key-random --connections "$CONNS" --threads "$WRK_THREADS" --duration 11
  fetch_pid=$LAST_PID
  sleep 1
  a0=$(answers_now)
  BIG_REG1000=$(big_register --key-random --rate 1000 --connections 64 --threads 2 --duration 8)
  a1=$(answers_now)
  wait "$fetch_pid" 2>/dev/null || true
  BIG_FETCH1000=$(cat "$TMP/fetch1000.out")
  BIG_FETCH1000_VIEW=$(answers_pct "$a0" "$a1" view)
  BIG_RSS_SPREAD=$(rss_kib "$HUB_PID")
  BIG_VIEW_BYTES=$(metric_now hub_view_bytes)

  say "  a /metrics scrape"
  BIG_SCRAPE=$("${ON_LOAD[@]}" "$TOOLS/bench_loadgen" --port "$OPS_PORT" --path /metrics --connections 1 --threads 1 \
    --requests $((QUICK ? 10 : 30)) --duration 600)
  stop_hub

  watched=$((NETWORKS / 2 < 1000 ? NETWORKS / 2 : 1000))
  say "  $((2 * watched)) watches over $watched networks"
  # The watches all come from 127.0.0.1: the cap per client address is
  # lifted for them.
  local cap=HUB_MAX_CONNS_PER_ADDR=$((2 * watched + 64))
  start_big "$cap" "HUB_VIEW_BYTES=$BIG_VIEW"
  BIG_WATCH=$("${ON_LOAD[@]}" "$TOOLS/bench_watchers" --port "$HUB_PORT" --keys "$TMP/big/keys.txt" \
    --networks "$watched" --network-size 255 --watchers $((2 * watched)) --rounds $((QUICK ? 10 : 30)) --settle 100 2>&1) ||
    NOTES+=("large-store watchers: $BIG_WATCH")
  stop_hub
  start_big "$cap" "HUB_VIEW_BYTES=$BIG_VIEW"
  start_bg "$TMP/big-hold.out" "${ON_LOAD[@]}" "$TOOLS/bench_watchers" --port "$HUB_PORT" --keys "$TMP/big/keys.txt" \
    --networks "$watched" --network-size 255 --watchers $((2 * watched)) --settle 500 --hold
  hold_pid=$LAST_PID
  for _ in $(seq 1200); do grep -q '^held' "$TMP/big-hold.out" && break; alive "$hold_pid" || break; sleep 0.05; done
  grep -q "^held $((2 * watched)) errors=0" "$TMP/big-hold.out" || NOTES+=("large-store held watches: $(cat "$TMP/big-hold.out")")
  t0=$(hub_ticks)
  BIG_UNWATCHED=$(big_register --key-first $((watched * 255)) --key-random --rate 20 --connections 4 --threads 1 --duration "$DUR")
  t1=$(hub_ticks)
  BIG_UNWATCHED_PCT=$(cpu_pct $((t1 - t0)))
  stop_bg "$hold_pid"
  stop_hub

  say "  HUB_VIEW_BYTES=33554432: every network's state twice, then a hot set of 100"
  start_big HUB_VIEW_BYTES=33554432
  sleep 1
  BIG_RSS0=$(rss_kib "$HUB_PID")
  big_fetch --key-step 255 --requests $((2 * NETWORKS)) --connections 8 --threads 1 --duration 600 >/dev/null
  sleep 1
  BIG_RSS1=$(rss_kib "$HUB_PID")
  a0=$(answers_now)
  big_fetch --key-step 255 --key-count 100 --key-random --connections "$CONNS" --threads "$WRK_THREADS" --duration "$DUR" >/dev/null
  a1=$(answers_now)
  BIG_HOT_VIEW=$(answers_pct "$a0" "$a1" view)
  BIG_EVICTIONS=$(metric_now hub_view_evictions_total)
  stop_hub

  say "  start-up"
  local port
  port=$(free_port)
  BIG_START=$("${ON_SERVER[@]}" "$TOOLS/bench_startup" --port "$port" --runs "$STARTS" --path /peer/fetch-state/ -- \
    "$HUB" -root-dir "$TMP/big" -listen "127.0.0.1:$port" -insecure)
}

large_store_rows() {
  local d
  echo "Large store: $NETWORKS networks of 255 registered peers (bench_prepare --networks; the hub on CPUs $SERVER_CPUS;"
  echo "HUB_VIEW_BYTES=$BIG_VIEW but where it says otherwise)"
  row "after one registration, one peer of each other network" "${BIG_LOCAL_STORE}% of answers from the store"
  row "fetch-state spread over every peer (closed loop)" "${BIG_RPS} req/s, ${BIG_RPS_VIEW}% from memory"
  row "  beside 100 registrations/s" \
    "${BIG_RPS100} req/s ($(ratio "$BIG_RPS100" "$BIG_RPS") of alone), ${BIG_RPS100_VIEW}% from memory"
  row "  registrations offered at 100/s" \
    "$(field requests "$BIG_REG100") answered, p99 $(ms "$(field p99_us "$BIG_REG100")") ms, errors $(field errors "$BIG_REG100")"
  row "1,000 registrations/s for 8 s beside the fetch load" \
    "$(field requests "$BIG_REG1000") of 8000 answered, p50 $(ms "$(field p50_us "$BIG_REG1000")") ms, p99 $(ms "$(field p99_us "$BIG_REG1000")") ms, late $(field late "$BIG_REG1000")"
  row "  the fetch load meanwhile" "$(printf '%.0f' "$(field rate "$BIG_FETCH1000")") req/s, ${BIG_FETCH1000_VIEW}% from memory"
  row "  resident memory after the spread load" "$(mib "$BIG_RSS_SPREAD") MiB (view: ${BIG_VIEW_BYTES} bytes)"
  if [[ $BIG_WATCH == rounds=* ]]; then
    row "$(field watchers "$BIG_WATCH") watches over $(field networks "$BIG_WATCH") networks: last watcher of the network" \
      "p50 $(ms "$(field p50_us "$BIG_WATCH")") ms, p99 $(ms "$(field p99_us "$BIG_WATCH")") ms, max $(ms "$(field max_us "$BIG_WATCH")") ms"
    row "  watchers of other networks woken" "$(field others_woken "$BIG_WATCH") ($(field rounds "$BIG_WATCH") rounds)"
  else
    row "watches over many networks" "not measured"
  fi
  row "  hub CPU, 20 registrations/s in unwatched networks" "${BIG_UNWATCHED_PCT}% of one CPU ($(field requests "$BIG_UNWATCHED") answered)"
  d=$((BIG_RSS1 - BIG_RSS0))
  row "HUB_VIEW_BYTES=33554432: every state fetched twice" \
    "resident $(mib "$BIG_RSS0") -> $(mib "$BIG_RSS1") MiB (+$(mib "$d") MiB), evictions ${BIG_EVICTIONS}"
  row "  then a hot set of 100 networks" "${BIG_HOT_VIEW}% from memory"
  row "/metrics scrape" \
    "p50 $(ms "$(field p50_us "$BIG_SCRAPE")") ms, p99 $(ms "$(field p99_us "$BIG_SCRAPE")") ms, max $(ms "$(field max_us "$BIG_SCRAPE")") ms"
  row "start-up to the first accepted connection, median" \
    "$(field connect_ms_median "$BIG_START") ms (min $(field connect_ms_min "$BIG_START"), max $(field connect_ms_max "$BIG_START"))"
}
