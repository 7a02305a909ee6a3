#!/bin/sh
# gen_trust_pki.sh FOLDER: a small PKI made with openssl for the chain
# verification tests (orv/tests/x509/orv_x509_verify_test.cpp), which runs
# it into a temporary folder and compares the verifier with
# `openssl verify -x509_strict -purpose sslserver` on the same files.
#
# Every certificate is valid from 2020-01-01 to 2040-01-01 unless its name
# says otherwise; the tests verify at 2026-06-01 (1780272000).
#   root          RSA-2048, self-signed trust anchor
#   int           EC P-256 CA under root, pathlen 0
#   leaf          sip.example.com (CN other.example.com) under int
#   wild, wildcom, partial   *.example.com, *.com, s*.example.com
#   ipleaf        IP 127.0.0.1 and DNS 127.0.0.2
#   expired, future           dates outside the verification time
#   int2, deep    a CA under int (violates int's pathlen 0) and its leaf
#   nc, ncgood, ncbad         name constraints permitted .allowed.example
#   sha1leaf, md5leaf         RSA leaves signed by root2 with SHA-1 / MD5
#   root2, cross, xint, xleaf root2 self-signed and cross-signed by root
#   spoof, spoofleaf          a CA copying root's name and key identifier
#   skileaf       a self-signed leaf carrying root's key identifier
#   nobc, nobcleaf            an intermediate without basic constraints
#   clientleaf, kuleaf        wrong extended key usage / key usage
#   smallleaf     RSA-768 key
#   cnleaf        named by its common name only (no SAN)
#   pinned, pinnedold         self-signed leaves to trust directly
#   rsaint, rsaleaf           an all-RSA-2048 path under root (benchmark)
# Only the certificates and the keys of root and leaf (the private
# certificate tests) are kept.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
: > index.txt
echo 1000 > serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = ca_default
[ca_default]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
[policy_any]
commonName = supplied
organizationName = optional
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[int_ext]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[nc_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
nameConstraints = critical, permitted;DNS:.allowed.example
[nobc_ext]
keyUsage = critical, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $ENV::SAN
[client_ext]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = $ENV::SAN
[ku_ext]
basicConstraints = CA:false
keyUsage = critical, nonRepudiation
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
[cn_ext]
basicConstraints = CA:false
extendedKeyUsage = serverAuth
[skileaf_ext]
basicConstraints = CA:false
subjectKeyIdentifier = $ENV::ROOT_SKI
subjectAltName = $ENV::SAN
[spoof_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign
subjectKeyIdentifier = $ENV::ROOT_SKI
CNF
export SAN=DNS:unused.example ROOT_SKI=00

key_rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$2 -out $1.key 2>/dev/null; }
key_ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1.key 2>/dev/null; }
# issue NAME KEY CN ISSUER EXT [MD [START END]]: NAME.pem signed by ISSUER
# ("self" for a self-signed certificate; "CERT:KEY" when the issuer's key
# file is named otherwise).
issue() {
  name=$1 key=$2 cn=$3 issuer=$4 ext=$5 md=${6:-sha256} start=${7:-20200101000000Z} end=${8:-20400101000000Z}
  openssl req -new -key $key.key -subj "/O=Trust Test/CN=$cn" -out $name.csr 2>/dev/null
  if [ "$issuer" = self ]; then
    set -- -selfsign -keyfile $key.key
  else
    set -- -cert ${issuer%%:*}.pem -keyfile ${issuer#*:}.key
  fi
  openssl ca -batch -config ca.cnf "$@" -in $name.csr -out $name.pem -notext -md $md \
    -startdate $start -enddate $end -extensions $ext 2>/dev/null
  rm -f $name.csr
}

key_rsa root 2048
key_rsa root2 2048
key_ec int
key_ec leaf
key_ec spoof
key_rsa small 768
issue root root "Trust Test Root" self ca_ext
issue int int "Trust Test Intermediate" root int_ext
SAN=DNS:sip.example.com issue leaf leaf other.example.com int leaf_ext
SAN=DNS:*.example.com issue wild leaf wild int leaf_ext
SAN=DNS:*.com issue wildcom leaf wildcom int leaf_ext
SAN=DNS:s*.example.com issue partial leaf partial int leaf_ext
SAN="IP:127.0.0.1, DNS:127.0.0.2" issue ipleaf leaf ipleaf int leaf_ext
SAN=DNS:sip.example.com issue expired leaf expired int leaf_ext sha256 20200101000000Z 20210101000000Z
SAN=DNS:sip.example.com issue future leaf future int leaf_ext sha256 20300101000000Z 20310101000000Z
issue int2 int "Trust Test Deep CA" int ca_ext
SAN=DNS:sip.example.com issue deep leaf deep int2:int leaf_ext
issue nc int "Trust Test Constrained CA" root nc_ext
SAN=DNS:sip.allowed.example issue ncgood leaf ncgood nc:int leaf_ext
SAN=DNS:sip.example.com issue ncbad leaf ncbad nc:int leaf_ext
issue root2 root2 "Trust Test Root 2" self ca_ext
issue cross root2 "Trust Test Root 2" root ca_ext
issue xint int "Trust Test Cross Intermediate" root2 ca_ext
SAN=DNS:sip.example.com issue xleaf leaf xleaf xint:int leaf_ext
SAN=DNS:sip.example.com issue sha1leaf root2 sha1leaf root2 leaf_ext sha1
SAN=DNS:sip.example.com issue md5leaf root2 md5leaf root2 leaf_ext md5
ROOT_SKI=$(openssl x509 -in root.pem -noout -ext subjectKeyIdentifier | sed -n 2p | tr -d ' ')
export ROOT_SKI
issue spoof spoof "Trust Test Root" self spoof_ext
SAN=DNS:sip.example.com issue spoofleaf leaf spoofleaf spoof leaf_ext
SAN=DNS:sip.example.com issue skileaf leaf skileaf self skileaf_ext
issue nobc int "Trust Test No Constraints" root nobc_ext
SAN=DNS:sip.example.com issue nobcleaf leaf nobcleaf nobc:int leaf_ext
SAN=DNS:sip.example.com issue clientleaf leaf clientleaf int client_ext
SAN=DNS:sip.example.com issue kuleaf leaf kuleaf int ku_ext
SAN=DNS:sip.example.com issue smallleaf small smallleaf int leaf_ext
SAN=DNS:sip.example.com issue pinned leaf pinned self leaf_ext
SAN=DNS:sip.example.com issue pinnedold leaf pinnedold self leaf_ext sha256 20200101000000Z 20210101000000Z
issue cnleaf leaf sip.example.com int cn_ext
issue rsaint root2 "Trust Test RSA Intermediate" root int_ext
SAN=DNS:sip.example.com issue rsaleaf root2 rsaleaf rsaint:root2 leaf_ext
rm -f ./*.old index.txt* serial* ./[0-9A-F]*.pem ca.cnf int.key root2.key spoof.key small.key
