#!/usr/bin/env bash
# Runs the example client against the bundled loopback trading server.
set -euo pipefail
build=${1:-build}
if [ -x "$build/example_client" ]; then
  exec "$build/example_client"
fi
cat <<'TXT'
The example client is not built yet. When it is, `make demo` starts the
loopback trading server on 127.0.0.1, logs on over TLS, loads the
securities list, subscribes to quotes and prints what arrives.
TXT
