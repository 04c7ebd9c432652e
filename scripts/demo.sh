#!/usr/bin/env bash
# Shows the agent at work: fakes of the outside servers and a parent peer,
# the agent binary, and a player printing the frames that reach it.
#   scripts/demo.sh            one agent, 10 seconds
#   scripts/demo.sh --chain 20 two agents relaying to each other, 20 seconds
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo --target RoadDemo
exec build/demo/tests/RoadDemo "$@"
