#!/usr/bin/env bash
# A program's sources include, of the library's own headers (client/...), only those its internal
# target lists; the API (corvane/...) is free to use.
#
#   check_library_includes.sh SOURCE_DIR "ALLOWED;HEADERS"
set -euo pipefail
sources=$1
IFS=';' read -r -a allowed <<<"$2"
files=$(find "$sources" -name '*.cpp' -o -name '*.h')
[ -n "$files" ] || { echo "FAIL: no sources in $sources"; exit 1; }
failed=0
while IFS= read -r line; do
  file=${line%%:*}
  header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  ok=0
  for one in "${allowed[@]}"; do [ "$header" = "$one" ] && ok=1; done
  if [ "$ok" -eq 0 ]; then
    echo "FAIL: $file includes the library's internal $header"
    failed=1
  fi
done < <(grep -H -E '^#include "client/' $files || true)
[ "$failed" -ne 0 ] || echo "ok: $sources includes only the API and ${allowed[*]}"
exit "$failed"
