# A two-host test network in network namespaces, with a faulty wire between the hosts.
# Sourced by measure-network; needs root.
#
#   controller ns: ctl0 10.77.0.1/24 ──veth──┐
#   wire ns:       brctl [ctlp, tapa] ── vde_switch (hub on tapa) ══ wirefilter ══ tapb ── brnet [hostp, tapb]
#   host ns:       host0 10.77.0.2/24 ──veth──┘
#
# wirefilter delays both directions; nftables in the controller namespace drops; stopping
# wirefilter holds the frames in tapb's queue until it goes on. No default route, static
# neighbours: nothing leaves the namespaces, and no ARP exchange changes what is measured.

NETLAB_CTL_ADDR=10.77.0.1
NETLAB_HOST_ADDR=10.77.0.2
NETLAB_CTL_MAC=02:77:00:00:00:01
NETLAB_HOST_MAC=02:77:00:00:00:02
# The tap's default queue (500 frames) is all a stopped wirefilter can hold: 1.5 s of 3-fragment
# messages at 100 a second would overflow it.
NETLAB_TAP_QUEUE=20000
NETLAB_TABLE=netlab
NETLAB_NAMESPACES=()

# NetlabCreate ID DIR: makes the namespaces ID-ctl, ID-host and ID-wire, the links and the switch.
NetlabCreate() {
  NETLAB_DIR=$2
  NETLAB_CTL=$1-ctl
  NETLAB_HOST=$1-host
  NETLAB_WIRE=$1-wire
  NETLAB_NAMESPACES=()
  local ns
  for ns in "$NETLAB_CTL" "$NETLAB_HOST" "$NETLAB_WIRE"; do
    ip netns add "$ns" || return 1
    NETLAB_NAMESPACES+=("$ns")
    ip -n "$ns" link set lo up || return 1
  done
  local w=(ip -n "$NETLAB_WIRE")
  ip -n "$NETLAB_CTL" link add ctl0 address "$NETLAB_CTL_MAC" type veth peer name ctlp \
    netns "$NETLAB_WIRE" || return 1
  ip -n "$NETLAB_HOST" link add host0 address "$NETLAB_HOST_MAC" type veth peer name hostp \
    netns "$NETLAB_WIRE" || return 1
  "${w[@]}" link add brctl type bridge || return 1
  "${w[@]}" link add brnet type bridge || return 1
  "${w[@]}" tuntap add dev tapa mode tap || return 1
  "${w[@]}" tuntap add dev tapb mode tap || return 1
  local dev
  for dev in tapa tapb; do "${w[@]}" link set "$dev" txqueuelen "$NETLAB_TAP_QUEUE" || return 1; done
  "${w[@]}" link set ctlp master brctl && "${w[@]}" link set tapa master brctl || return 1
  "${w[@]}" link set hostp master brnet && "${w[@]}" link set tapb master brnet || return 1
  for dev in ctlp hostp tapa tapb brctl brnet; do "${w[@]}" link set "$dev" up || return 1; done
  ip -n "$NETLAB_CTL" addr add "$NETLAB_CTL_ADDR/24" dev ctl0 &&
    ip -n "$NETLAB_CTL" link set ctl0 up &&
    ip -n "$NETLAB_CTL" neigh replace "$NETLAB_HOST_ADDR" lladdr "$NETLAB_HOST_MAC" dev ctl0 \
      nud permanent || return 1
  ip -n "$NETLAB_HOST" addr add "$NETLAB_HOST_ADDR/24" dev host0 &&
    ip -n "$NETLAB_HOST" link set host0 up &&
    ip -n "$NETLAB_HOST" neigh replace "$NETLAB_CTL_ADDR" lladdr "$NETLAB_CTL_MAC" dev host0 \
      nud permanent || return 1

  ip netns exec "$NETLAB_WIRE" timeout 10 vde_switch --daemon --hub --tap tapa \
    --sock "$NETLAB_DIR/switch" --pidfile "$NETLAB_DIR/switch.pid" \
    </dev/null >"$NETLAB_DIR/switch.log" 2>&1 || return 1
  NetlabWaitFor "vde_switch's control socket" 5 test -S "$NETLAB_DIR/switch/ctl" || return 1
  NETLAB_SWITCH_PID=$(cat "$NETLAB_DIR/switch.pid")

  ip netns exec "$NETLAB_CTL" nft -f - <<NFT || return 1
table inet $NETLAB_TABLE {
  chain input { type filter hook input priority 0; policy accept; }
  chain prerouting { type filter hook prerouting priority -300; policy accept; }
}
NFT
}

# NetlabWaitFor WHAT SECONDS COMMAND...: polls COMMAND every 20 ms until it succeeds.
NetlabWaitFor() {
  local what=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS > deadline)); then
      echo "netlab: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.02
  done
}

# NetlabWire [WIREFILTER OPTIONS...]: (re)starts the wire between the switch and tapb.
NetlabWire() {
  NetlabUnwire
  rm -f "$NETLAB_DIR/wire.pid" "$NETLAB_DIR/wire.pgid"
  # wirefilter ends when its standard input closes, hence the sleep; the outer shell leads the
  # process group that NetlabUnwire ends, the inner one becomes wirefilter and tells its PID.
  local filter="exec wirefilter -v $NETLAB_DIR/switch:tap://tapb $*"
  ip netns exec "$NETLAB_WIRE" setsid -f sh -c \
    "echo \$\$ > $NETLAB_DIR/wire.pgid; sleep infinity | sh -c 'echo \$\$ > $NETLAB_DIR/wire.pid; $filter'" \
    </dev/null >"$NETLAB_DIR/wire.log" 2>&1 || return 1
  NetlabWaitFor "wirefilter" 5 grep -q starting "$NETLAB_DIR/wire.log" || return 1
  NETLAB_WIRE_PGID=$(cat "$NETLAB_DIR/wire.pgid")
  NETLAB_WIRE_PID=$(cat "$NETLAB_DIR/wire.pid")
  # Whether the tap is open is not said; a frame sent too early would be dropped.
  sleep 0.2
}

NetlabUnwire() {
  if [ -n "${NETLAB_WIRE_PGID:-}" ]; then
    kill -CONT "$NETLAB_WIRE_PID" 2>/dev/null
    kill -TERM -- "-$NETLAB_WIRE_PGID" 2>/dev/null
    local tries=50
    while ((tries--)) && kill -0 -- "-$NETLAB_WIRE_PGID" 2>/dev/null; do sleep 0.02; done
    kill -KILL -- "-$NETLAB_WIRE_PGID" 2>/dev/null
  fi
  NETLAB_WIRE_PGID=
  NETLAB_WIRE_PID=
}

# NetlabHold SECONDS: stops the wire; what is sent meanwhile waits in the tap's queue and goes
# through in one burst when the wire goes on.
NetlabHold() {
  kill -STOP "$NETLAB_WIRE_PID" || return 1
  sleep "$1"
  kill -CONT "$NETLAB_WIRE_PID"
}

# NetlabDrop datagrams|fragments PERCENT: drops that share of the controller's incoming UDP
# datagrams on PORT, or of all incoming IP fragments, whichever datagram they belong to. The input
# chain sees datagrams already reassembled, so fragments are dropped before, in prerouting (no
# connection tracking in the namespace, hence no reassembly there).
NetlabDrop() {
  local chain match
  case $1 in
    datagrams) chain=input match="udp dport $NETLAB_PORT" ;;
    fragments) chain=prerouting match="ip frag-off & 0x3fff != 0" ;;
    *) return 1 ;;
  esac
  ip netns exec "$NETLAB_CTL" nft add rule inet "$NETLAB_TABLE" "$chain" \
    "$match numgen random mod 100 < $2 counter drop comment \"loss\""
}

# NetlabCount PORT: starts the chains afresh with two counters ahead of any drop: the datagrams
# for PORT and the IP fragments that come in.
NetlabCount() {
  NETLAB_PORT=$1
  local nft=(ip netns exec "$NETLAB_CTL" nft)
  "${nft[@]}" flush table inet "$NETLAB_TABLE" &&
    "${nft[@]}" add rule inet "$NETLAB_TABLE" input \
      "udp dport $NETLAB_PORT counter comment \"datagrams\"" &&
    "${nft[@]}" add rule inet "$NETLAB_TABLE" prerouting \
      "ip frag-off & 0x3fff != 0 counter comment \"fragments\""
}

# NetlabCounter NAME: packets counted by the rule of that comment (0 when there is none).
NetlabCounter() {
  ip netns exec "$NETLAB_CTL" nft list table inet "$NETLAB_TABLE" 2>/dev/null |
    awk -v name="\"$1\"" '$NF == name { for (i = 1; i < NF; ++i) if ($i == "packets") n = $(i + 1) }
      END { print n + 0 }'
}

# NetlabSocketOverflows: datagrams the controller's sockets had no room for, so far.
NetlabSocketOverflows() {
  ip netns exec "$NETLAB_CTL" nstat -az UdpRcvbufErrors 2>/dev/null |
    awk '$1 == "UdpRcvbufErrors" { n = $2 } END { print n + 0 }'
}

# NetlabDestroy: ends the wire and the switch, removes the devices and the namespaces. Safe to
# call more than once and after a partial NetlabCreate.
NetlabDestroy() {
  NetlabUnwire
  if [ -n "${NETLAB_SWITCH_PID:-}" ]; then
    kill -TERM "$NETLAB_SWITCH_PID" 2>/dev/null
    NETLAB_SWITCH_PID=
  fi
  local ns pid
  for ns in "${NETLAB_NAMESPACES[@]}"; do
    # Whatever still runs inside (a run or stream that outlived its time-out) goes with it.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  if [ -n "${NETLAB_WIRE:-}" ]; then
    ip -n "$NETLAB_WIRE" tuntap del dev tapa mode tap 2>/dev/null
    ip -n "$NETLAB_WIRE" tuntap del dev tapb mode tap 2>/dev/null
  fi
  for ns in "${NETLAB_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  NETLAB_NAMESPACES=()
}
