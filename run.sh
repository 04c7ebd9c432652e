#!/usr/bin/env bash
# Installs what is missing, builds a Release agent and runs it in the
# foreground from run/ (git-ignored).
set -euo pipefail
cd "$(dirname "$0")"
root="$(pwd)"

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target VOZARUVAroduzez

mkdir -p run
bash scripts/make-cert.sh run
[ -f run/config.yaml ] || cp config.example.yaml run/config.yaml

cd run
exec "$root/build/release/VOZARUVAroduzez"
