#!/usr/bin/env python3
"""Writes a stand-in for a product image: tests/web/product_image.py OUTDIR

main.lod and main.checks in OUTDIR, laid out as the placeholder (firmware/make_placeholder.py) but
with other words, so that a build carrying it is not a test-firmware build and writes real
controllers, which is what the page's WebHID test needs. It is no more firmware than the
placeholder is, and is only ever written into the emulator.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "firmware"))
import make_placeholder  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
blocks = [(address, [w ^ 0x5A5A5A5A for w in words]) for address, words in make_placeholder.placeholder_blocks()]
with open(os.path.join(out, "main.lod"), "w", newline="\n") as f:
    f.write("".join(line + "\n" for line in make_placeholder.lod_lines(blocks)))
with open(os.path.join(out, "main.checks"), "w", newline="\n") as f:
    f.write("".join("%08X\n" % make_placeholder.block_check(words) for _, words in blocks))
