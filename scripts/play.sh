#!/usr/bin/env bash
# Builds the player (Release, into build/) and starts it with the given files.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=OFF >/dev/null
cmake --build "$top/build" -j"$(nproc)"
if [ -x "$top/build/sondravellumix" ]; then
  exec "$top/build/sondravellumix" "$@"
fi
echo "The window is not built yet; rendering the files with qzrender instead." >&2
for f in "$@"; do
  "$top/build/tools/qzrender" -i "$f" -
done
