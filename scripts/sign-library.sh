#!/usr/bin/env bash
# Signs a library update archive in place: adds the entry "kestrelon-signature", which holds the version
# the archive will be announced as and the SHA-256 and size of every other entry, signed with an Ed25519 private key
# (a PEM file as `openssl genpkey -algorithm ed25519` writes it). The installer ignores the entry unless the
# program trusts the matching public key; then it installs nothing that differs from the list, and nothing
# that is not newer than the installed version unless signed with --downgrade.
set -euo pipefail

usage() {
  echo "usage: $0 --key <private key.pem> [--key <another key.pem>...] --version <version> [--downgrade] <archive.zip>" >&2
  exit 2
}

keys=() version="" archive="" downgrade=0
while [ $# -gt 0 ]; do
  case "$1" in
    --key) keys+=("${2:-}"); shift 2 ;;
    --version) version="${2:-}"; shift 2 ;;
    --downgrade) downgrade=1; shift ;;
    -*) usage ;;
    *) [ -z "$archive" ] || usage; archive="$1"; shift ;;
  esac
done
[ "${#keys[@]}" -gt 0 ] && [ -n "$version" ] && [ -n "$archive" ] || usage
for key in "${keys[@]}"; do
  [ -f "$key" ] || { echo "no such key: $key" >&2; exit 1; }
done
[ -f "$archive" ] || { echo "no such archive: $archive" >&2; exit 1; }
case "$version" in *[[:cntrl:]]*) echo "bad version" >&2; exit 2 ;; esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The list, from the archive's own entries (names exactly as stored, in byte order).
python3 - "$archive" "$version" "$work/manifest" "$downgrade" <<'PY'
import hashlib, sys, zipfile
archive, version, out, downgrade = sys.argv[1:5]
with zipfile.ZipFile(archive) as z:
    names = [i.filename for i in z.infolist()]
    if len(set(names)) != len(names):
        sys.exit("duplicate entry names in " + archive)
    if "kestrelon-signature" in names:
        sys.exit(archive + " is already signed")
    lines = ["version " + version] + (["downgrade"] if downgrade == "1" else [])
    for name in sorted(names, key=lambda n: n.encode()):
        if any(ord(c) < 0x20 or ord(c) == 0x7f for c in name):
            sys.exit("entry name with control characters: " + repr(name))
        data = z.read(name)
        lines.append(hashlib.sha256(data).hexdigest() + "  " + str(len(data)) + "  " + name)
with open(out, "wb") as f:
    f.write(("\n".join(lines) + "\n").encode())
PY

# One line per key, named by the first 16 hex digits of its public key: a program trusting any of them installs it,
# so a new key can sign beside the old one until every device trusts the new one.
: > "$work/kestrelon-signature"
for key in "${keys[@]}"; do
  openssl pkey -in "$key" -pubout -outform DER -out "$work/public.der"
  id="$(python3 -c 'import sys; print(open(sys.argv[1], "rb").read()[-32:][:8].hex())' "$work/public.der")"
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$work/manifest" -out "$work/signature"
  printf 'ed25519 %s %s\n' "$id" "$(base64 -w0 "$work/signature")" >> "$work/kestrelon-signature"
done
cat "$work/manifest" >> "$work/kestrelon-signature"

python3 - "$archive" "$work/kestrelon-signature" <<'PY'
import sys, zipfile
archive, entry = sys.argv[1:3]
with zipfile.ZipFile(archive, "a", compression=zipfile.ZIP_DEFLATED) as z:
    z.write(entry, "kestrelon-signature")
PY
