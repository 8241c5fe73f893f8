#!/usr/bin/env bash
# The MQTT bridge's rows, figure<TAB>value<TAB>goal, from the host build's mqtt_bench (it
# starts a mosquitto of its own on loopback).
# Usage: mqtt_bench.sh HOST_BUILD
set -eu
bench="$1/bin/mqtt_bench"
if [ ! -x "$bench" ] || [ ! -x /usr/sbin/mosquitto ]; then
    printf 'MQTT bridge figures\tnot built (mqtt_bench, mosquitto)\t-\n'
    exit 0
fi
exec "$bench"
