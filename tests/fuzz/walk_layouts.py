#!/usr/bin/env python3
"""Layouts around upgrade-pack's stopping rule and the 32-bit sizes (tests/fuzz/make-corpus).
  walk_layouts.py OUT VALID TRAILING"""

import hashlib, os, struct, sys
out, valid, trailing = sys.argv[1], open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
def put(name, data):
    open(os.path.join(out, name), "wb").write(data)
def file_header(file_size):
    h = bytearray(b"\x55\xDE\xAD\xBE\xEF\x55" + bytes(122))
    h[88:92] = struct.pack(">I", file_size)
    h[112:128] = hashlib.md5(bytes(h[:112])).digest()
    return bytes(h)
def component(size_field, payload=b""):
    h = bytearray(b"\xF1\xE2\xD3\xC4" + bytes(124))
    h[12:16] = struct.pack(">I", size_field)
    h[112:128] = hashlib.md5(bytes(h[:112]) + payload).digest()
    return bytes(h) + payload
one_empty = file_header(0) + component(0)
put("wrap-to-0.bin", one_empty + component(0xFFFFFF80))
put("wrap-to-127.bin", one_empty + component(0xFFFFFFFF))
put("past-4gib.bin", file_header(0xFFFFFF00) + component(0xFFFFFF00))
put("overshoot.bin", file_header(50) + component(100, b"p" * 100))
put("trailing-payload.bin", valid + component(10, b"0123456789"))
put("trailing-empty.bin", trailing)
