#!/bin/sh
# Makes the certificates the pki tests read, with the openssl command-line
# tool, into the directory named by $1. Everything is made in a scratch
# directory first and moved into place at the end, so a directory that
# exists is always complete.
set -eu

out=$1
openssl=${2:-openssl}
scratch="$out.partial"
rm -rf "$scratch" "$out"
mkdir -p "$scratch"
cd "$scratch"

selfsigned() { # name, key option, digest
  "$openssl" req -x509 -newkey "$2" -nodes -keyout "$1.key" -subj "/CN=secmodule test $1" \
    -days 30 "-$3" -out "$1.pem" 2>/dev/null
}

# RSA keys of 1024, 1000 and 2048 bits; the moduli as hex for the checks.
selfsigned rsa1024 rsa:1024 sha256
selfsigned rsa1000 rsa:1000 sha256
selfsigned rsa2048 rsa:2048 sha256
for name in rsa1024 rsa1000; do
  "$openssl" rsa -in "$name.key" -noout -modulus | sed 's/^Modulus=//' >"$name.modulus"
done

# Keys that are not RSA.
"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key \
  -subj "/CN=secmodule test ec" -days 30 -sha256 -out ec.pem 2>/dev/null
"$openssl" dsaparam -out dsa.param 1024 2>/dev/null
selfsigned dsa dsa:dsa.param sha256

# An issuer and certificates it signed with MD5, SHA-1 and SHA-256.
selfsigned ca rsa:1024 sha256
"$openssl" req -new -newkey rsa:1024 -nodes -keyout leaf.key -subj "/CN=secmodule test leaf" \
  -out leaf.csr 2>/dev/null
serial=2
for digest in md5 sha1 sha256; do
  "$openssl" x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial "$serial" -days 30 \
    "-$digest" -out "leaf-$digest.pem" 2>/dev/null
  serial=$((serial + 1))
done

# A public key in PEM, to stand where a certificate is expected.
"$openssl" pkey -in rsa1024.key -pubout -out rsa1024-public.pem

cd ..
mv "$scratch" "$out"
