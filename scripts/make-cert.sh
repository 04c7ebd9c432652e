#!/usr/bin/env bash
# Writes a throwaway self-signed localhost certificate pair into the given
# folder (localhost.crt, localhost.key) unless both are already there.
set -euo pipefail
dir="${1:?folder}"
mkdir -p "$dir"
if [ -f "$dir/localhost.crt" ] && [ -f "$dir/localhost.key" ]; then
  exit 0
fi
openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$dir/localhost.key" -out "$dir/localhost.crt" >/dev/null 2>&1
chmod 600 "$dir/localhost.key"
