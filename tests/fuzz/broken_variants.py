#!/usr/bin/env python3
"""Broken variants of valid5.bin in the corpus directory, beside it (tests/fuzz/make-corpus).
  broken_variants.py CORPUS"""

import hashlib, os, struct, sys
out = sys.argv[1]
valid = open(os.path.join(out, "valid5.bin"), "rb").read()
def put(name, data):
    open(os.path.join(out, name), "wb").write(data)
def flip(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]
def reseal_file_header(data, file_size):
    h = bytearray(data[:128])
    h[88:92] = struct.pack(">I", file_size)
    h[112:128] = hashlib.md5(bytes(h[:112])).digest()
    return bytes(h) + data[128:]
put("bad-payload-digest.bin", flip(valid, 128 + 128 + 128 + 1))
put("bad-file-header.bin", flip(valid, 100))
put("bad-component-identity.bin", flip(valid, 128 + 128 + 0 + 2))
put("truncated.bin", valid[:520])
put("trailing.bin", valid + b"\xF1\xE2\xD3\xC4junk")
put("total-short.bin", reseal_file_header(valid, 21))   # sizes pass the total
put("total-long.bin", reseal_file_header(valid, 1000))  # file ends where more is expected
put("header-only.bin", valid[:128])
