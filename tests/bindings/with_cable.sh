#!/usr/bin/env bash
# Runs a test program with the two ends of a fresh line simulator and a
# scratch folder: with_cable.sh LINESIM PROGRAM ARGS... runs
# PROGRAM ARGS... PORTA PORTB FOLDER and ends with its status.
set -uo pipefail
linesim=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-bindings.XXXXXX")
"$linesim" >"$work/names" 2>"$work/linesim.err" </dev/null &
cable=$!
trap 'kill "$cable" 2>/dev/null; wait "$cable" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -s "$work/names" ] && break
  sleep 0.05
done
if ! read -r a b <"$work/names"; then
  echo "FAIL the line simulator did not start: $(cat "$work/linesim.err")"
  exit 1
fi
mkdir "$work/files"
"$@" "$a" "$b" "$work/files"
