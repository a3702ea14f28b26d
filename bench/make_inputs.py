#!/usr/bin/env python3
"""Prepares the inputs of the whole-process workloads once, in DIR:

  keys      sign.pem (RSA-2048 private), wrap.pem / wrap.pub.pem (RSA-2048
            pair), age_rsa / age_rsa.pub (ssh-rsa pair for age)
  data      doc.json (32 MiB JSON text), data.bin (32 MiB random) and
            data.b64, big.bin (256 MiB random), one_kib.json (1 KiB JSON)
  frames    w0.frame (unknown method), w1.frame (encode 1 KiB, signed and
            encrypted), w2.frame (encode 32 MiB, encrypted), w3.frame
            (sign_data of data.bin), w5.frame (generate_keystore)

Files that exist are kept, so a rerun costs nothing.
"""
import base64
import json
import os
import random
import struct
import subprocess
import sys

MIB = 1 << 20


def frame(meta, body):
    m = json.dumps(meta, separators=(",", ":")).encode()
    return struct.pack(">I", len(m)) + m + struct.pack(">I", len(body)) + body


def meta(method):
    return {"proto": "stdio-ipc", "proto_version": 1, "type": "request", "id": "bench-1",
            "method": method, "content_type": "application/json"}


def make_document(size):
    """A mixed JSON document of about `size` bytes: records with short keys,
    numbers of several forms, nested objects and arrays, text with escapes
    and UTF-8, alternately compact and indented."""
    rng = random.Random(42)
    words = ["alpha", "beta", "gamma", "delta", "service", "request", "bundle", "key", "value",
             "region", "cluster", "node", "status", "ok"]
    parts = ["[\n"]
    total = 2
    i = 0
    while total < size:
        rec = {
            "id": 100000 + i,
            "name": "%s_%d" % (rng.choice(words), rng.randrange(10000)),
            "active": rng.random() < 0.5,
            "score": float("%d.%de-%d" % (rng.randrange(1000), rng.randrange(1000), rng.randrange(20))),
            "parent": None,
            "tags": [rng.choice(words) for _ in range(3)],
            "values": [rng.randrange(100), -rng.randrange(5000), 3.25, 0, rng.randrange(1 << 32)],
            "address": {"street": "%d %s street" % (rng.randrange(999), rng.choice(words)),
                        "city": rng.choice(words), "zip": str(10000 + rng.randrange(89999))},
            "note": " ".join(rng.choice(words) for _ in range(5 + rng.randrange(60)))
                    + " caf\u00e9 \u4e2d\u6587 \"quoted\" line\nnext\tcol",
        }
        text = json.dumps(rec, ensure_ascii=False, indent=4 if i % 2 == 0 else None)
        piece = (",\n" if i else "") + text
        parts.append(piece)
        total += len(piece.encode())
        i += 1
    parts.append("\n]\n")
    return "".join(parts).encode()


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    p = lambda name: os.path.join(d, name)

    if not os.path.exists(p("sign.pem")):
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p("sign.pem"))
    if not os.path.exists(p("wrap.pem")):
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p("wrap.pem"))
        run("openssl", "pkey", "-in", p("wrap.pem"), "-pubout", "-out", p("wrap.pub.pem"))
    if not os.path.exists(p("age_rsa")):
        run("ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", p("age_rsa"))

    if not os.path.exists(p("doc.json")):
        write(p("doc.json"), make_document(32 * MIB))
    if not os.path.exists(p("one_kib.json")):
        write(p("one_kib.json"), make_document(900))
    if not os.path.exists(p("data.b64")):
        data = random.Random(7).randbytes(32 * MIB)
        write(p("data.bin"), data)
        write(p("data.b64"), base64.b64encode(data))
    if not os.path.exists(p("big.bin")):
        rng = random.Random(9)
        with open(p("big.bin.tmp"), "wb") as f:
            for _ in range(256):
                f.write(rng.randbytes(MIB))
        os.replace(p("big.bin.tmp"), p("big.bin"))

    signing = {"enabled": True, "key_path": p("sign.pem"), "key_id": "7"}
    encryption = {"wrap_key_path": p("wrap.pub.pem"), "key_id": 3, "salt": "bench-salt"}
    frames = {
        "w0.frame": (meta("no_such_method"), b"{}"),
        "w1.frame": (meta("encode"), lambda: json.dumps({
            "input_json": open(p("one_kib.json"), encoding="utf-8").read(),
            "signing": signing, "encryption": encryption}).encode()),
        "w2.frame": (meta("encode"), lambda: json.dumps({
            "input_json": open(p("doc.json"), encoding="utf-8").read(),
            "encryption": encryption}, ensure_ascii=False).encode()),
        "w3.frame": (meta("sign_data"), lambda: b'{"signing":' + json.dumps(signing).encode()
                     + b',"data":"' + open(p("data.b64"), "rb").read() + b'"}'),
        "w5.frame": (meta("generate_keystore"), lambda: json.dumps({
            "keystore_path": p("keystore.bin"),
            "encryption": {"wrap_key_path": p("wrap.pub.pem"), "key_id": 1}}).encode()),
    }
    for name, (m, body) in frames.items():
        if not os.path.exists(p(name)):
            write(p(name), frame(m, body() if callable(body) else body))


if __name__ == "__main__":
    main()
