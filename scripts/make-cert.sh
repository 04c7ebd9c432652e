#!/usr/bin/env bash
# Writes a throwaway self-signed localhost certificate pair into the given
# folder (localhost.crt, localhost.key), valid for 30 days. A pair already
# there is kept while its certificate is good for more than a day; an
# expired, nearly expired or unreadable one is replaced.
set -euo pipefail
dir="${1:?folder}"
mkdir -p "$dir"
if [ -f "$dir/localhost.crt" ] && [ -f "$dir/localhost.key" ]; then
  if openssl x509 -in "$dir/localhost.crt" -noout -checkend 86400 >/dev/null 2>&1; then
    exit 0
  fi
  echo "$dir/localhost.crt has expired or expires within a day: making a new pair" >&2
fi
openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$dir/localhost.key" -out "$dir/localhost.crt" >/dev/null 2>&1
chmod 600 "$dir/localhost.key"
