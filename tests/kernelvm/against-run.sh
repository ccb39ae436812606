#!/usr/bin/env bash
# The VM test program against `velmorant run` over loopback, which speaks the kernel host's UDP
# protocol: usage against-run.sh VM_TEST VELMORANT BASE_PORT [EXPECTED_STATUS]. The run reports
# status 7; an expected status other than that must make the program fail. No records: the
# Linux host has no debugfs file.
set -euo pipefail
test_program=$1 velmorant=$2 port=$3 expected=${4:-7}
exec "$test_program" --mode shaped --port "$port" --status-port $((port + 1)) \
  --message-port $((port + 2)) --status "$expected" --message "vm test" --seconds 1 \
  --cycles none --counters none \
  --load "'$velmorant' run --port $port --status-to 127.0.0.1:$((port + 1)) --status-repeat-ms 100 \
    --message-to 127.0.0.1:$((port + 2)) --status-value 7 --message 'vm test' --duration 3 \
    > /dev/null 2>&1 &"
