#!/usr/bin/env bash
# The C# declarations as a shared source: a library and a program that
# references it both compile QuillonWin32.cs, with warnings as errors (a
# public class of one name in both would be CS0436), and the program calls
# through both copies. First the file alone as a Windows project compiles it
# (the standard calling convention).
# Usage: shared_source.sh MCS MONO DECLARATIONS_CS SOURCE_DIR
set -euo pipefail
mcs=$1 mono=$2 declarations=$3 here=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-shared-cs.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$mcs" -nologo -warnaserror -target:library -out:"$work/AsOnWindows.dll" "$declarations"
"$mcs" -nologo -warnaserror -define:QUILLON_CDECL -target:library -out:"$work/SharedLibrary.dll" \
  "$declarations" "$here/SharedLibrary.cs"
"$mcs" -nologo -warnaserror -define:QUILLON_CDECL -r:"$work/SharedLibrary.dll" -out:"$work/SharedProgram.exe" \
  "$declarations" "$here/SharedProgram.cs"
"$mono" "$work/SharedProgram.exe"
