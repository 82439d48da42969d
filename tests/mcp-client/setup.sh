#!/usr/bin/env bash
# Installs the client's pinned packages with `npm ci`, unless node_modules was
# already installed from the same package-lock.json.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.installed-lock.json
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
