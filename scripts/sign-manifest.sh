#!/usr/bin/env bash
# Signs an update manifest as the update client checks it: ECDSA P-256 over the
# SHA-256 of "KELVARON-UPDATE", a line feed, then the channel, version,
# SHA-256 of the executable (lower case) and minimum version joined by line
# feeds. Prints the signature for the manifest's "signature" member: r then
# s, 128 lower-case hex digits.
#
#   scripts/sign-manifest.sh PRIVATE.pem CHANNEL VERSION SHA256 [MIN_VERSION]
set -euo pipefail

usage="usage: sign-manifest.sh PRIVATE.pem CHANNEL VERSION SHA256 [MIN_VERSION]"
key=${1:?$usage}
channel=${2:?$usage}
version=${3:?$usage}
sha256=${4:?$usage}
min_version=${5:-}
if [[ ! $sha256 =~ ^[0-9a-fA-F]{64}$ ]]; then
  echo "sign-manifest: the SHA-256 must be 64 hex digits" >&2
  exit 1
fi
sha256=${sha256,,}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'KELVARON-UPDATE\n%s\n%s\n%s\n%s' "$channel" "$version" "$sha256" "$min_version" >"$work/text"
openssl dgst -sha256 -sign "$key" -out "$work/sig.der" "$work/text"
# The DER signature holds r and s as two INTEGERs; each becomes 32 bytes.
signature=
while read -r value; do
  value=${value,,}
  while ((${#value} < 64)); do value="0$value"; done
  if ((${#value} != 64)); then
    echo "sign-manifest: unexpected signature from openssl" >&2
    exit 1
  fi
  signature+=$value
done < <(openssl asn1parse -inform DER -in "$work/sig.der" | sed -n 's/.*INTEGER *://p')
if ((${#signature} != 128)); then
  echo "sign-manifest: unexpected signature from openssl" >&2
  exit 1
fi
echo "$signature"
