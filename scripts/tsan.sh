#!/usr/bin/env bash
# The tests where threads meet, under ThreadSanitizer (clang-19): the URL detector's shared
# tables, and the libssh transport's I/O thread under the session layer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target test_URLDetector test_LibsshTransport test_SSHSessionLayer
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --preset tsan -R '^(URLDetector|LibsshTransportTest|SSHSessionLayerTest)\.'
