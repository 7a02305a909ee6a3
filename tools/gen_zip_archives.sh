#!/bin/sh
# Writes the ZIP archives of testdata/zip/ that the ZIP reader's tests
# extract, from deterministic contents: python-zipfile.zip by Python's
# zipfile (stored and deflated entries at levels 1, 6 and 9, an empty entry,
# a folder entry, a UTF-8 name) and zip-password.zip by Info-ZIP `zip -P`
# (traditional encryption, deflated and stored entries). Run once; the
# archives are committed, and the tests compare our extraction with
# Python's and unzip's.
# Run from anywhere: tools/gen_zip_archives.sh
set -eu
cd "$(dirname "$0")/../testdata/zip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PYTHON'
import os, random, sys, zipfile

work = sys.argv[1]
rng = random.Random(20240611)
words = ["alpha", "beta", "gamma", "delta", "theme", "ring", "call", "contact", "\u00e9t\u00e9"]
def text(n):
    out = []
    size = 0
    while size < n:
        w = rng.choice(words) + (" " if rng.random() < 0.9 else "\n")
        out.append(w)
        size += len(w.encode())
    return "".join(out).encode()[:n]

files = {
    "theme/meta.json": b'{"name": "Night", "version": 3}\n',
    "theme/images/logo.bin": rng.randbytes(5000),
    "theme/text.txt": text(150000),
    "level1.txt": text(40000),
    "empty.txt": b"",
    "\u00fcn\u00efcode.txt": "gr\u00fc\u00dfe\n".encode(),
}
tree = os.path.join(work, "tree")
for name, data in files.items():
    path = os.path.join(tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def info(name, method):
    i = zipfile.ZipInfo(name, date_time=(2024, 6, 11, 12, 0, 0))
    i.compress_type = method
    return i

with zipfile.ZipFile("python-zipfile.zip", "w") as z:
    z.writestr(info("theme/", zipfile.ZIP_STORED), b"")
    z.writestr(info("theme/meta.json", zipfile.ZIP_DEFLATED), files["theme/meta.json"], compresslevel=6)
    z.writestr(info("theme/images/logo.bin", zipfile.ZIP_STORED), files["theme/images/logo.bin"])
    z.writestr(info("theme/text.txt", zipfile.ZIP_DEFLATED), files["theme/text.txt"], compresslevel=9)
    z.writestr(info("level1.txt", zipfile.ZIP_DEFLATED), files["level1.txt"], compresslevel=1)
    z.writestr(info("empty.txt", zipfile.ZIP_DEFLATED), b"")
    z.writestr(info("\u00fcn\u00efcode.txt", zipfile.ZIP_DEFLATED), files["\u00fcn\u00efcode.txt"])
PYTHON

rm -f zip-password.zip
(cd "$work/tree" && TZ=UTC find . -exec touch -t 202406111200 {} + &&
  zip -q -X -r -P secret -n .bin "$OLDPWD/zip-password.zip" theme level1.txt empty.txt)
