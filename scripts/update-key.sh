#!/usr/bin/env bash
# Makes the key pair that signs update manifests: a P-256 private key in PEM
# (keep it with whoever publishes releases, never in this repository) and, on
# standard output, its public half as the build reads it: X then Y, 128
# lower-case hex digits on one line. A build takes that line from the file
# named by KELVARON_UPDATE_KEY_FILE (see the README).
#
#   scripts/update-key.sh PRIVATE.pem > update-key.txt
set -euo pipefail

key=${1:?usage: update-key.sh PRIVATE.pem > update-key.txt}
if [[ -e $key ]]; then
  echo "update-key: $key exists already; not replacing a signing key" >&2
  exit 1
fi
(umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out "$key")
# The DER public key ends with the uncompressed point: 0x04, X, Y.
openssl ec -in "$key" -pubout -outform DER 2>/dev/null | tail -c 64 | od -An -v -tx1 | tr -d ' \n'
echo
