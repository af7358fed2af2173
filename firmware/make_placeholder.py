#!/usr/bin/env python3
"""Writes the placeholder firmware image that the tool carries when it is built without the
product firmware: firmware/main.lod and its block check table firmware/main.checks.

The placeholder has the exact layout of the product image (the 16 header lines, 32 blocks of 4096
words from 0x08010000 every 0x4000, the checksum line), so every path of the tool runs on it as it
would on the real thing. The words are not firmware: they come from a fixed-seed generator, and
some are planted so that the byte values the tunnel must escape (0x11, 0x13, 0x5C) occur, also at
block edges. Writing this image into a real controller would leave it without working Bluetooth
firmware.

Usage: make_placeholder.py [OUTPUT_DIR]   (default: the folder of this script)
The output is the same on every run; embed_lod.py also calls placeholder_lines() to recognise
the placeholder.
"""
import os
import sys
import zlib

HEADER = [
    "#$mode=flsh_spi8m",
    "#$sectormap=(60 x 16k, 16 x 4k)",
    "#$base=0x08000000",
    "#$spacesize=0x08000000",
    "#$XCV_MODEL=xcv_5856e",
    "#$FLSH_MODEL=flsh_spi8m",
    "#$FLASH_SIZE=0x00100000",
    "#$RAM_SIZE=0x00000000",
    "#$RAM_PHY_SIZE=0x00000000",
    "#$CALIB_BASE=0x000FE000",
    "#$FACT_SETTINGS_BASE=0x000FF000",
    "#$CODE_BASE=0x00000000",
    "#$USER_DATA_BASE=0x000Fd000",
    "#$USER_DATA_SIZE=0x00001000",
    "#$PM_MODEL=pmu_5856e",
    "#$FM_MODEL=fmrcv_5856",
]
FIRST_ADDRESS = 0x08010000
BLOCK_STRIDE = 0x4000
BLOCK_COUNT = 32
WORDS_PER_BLOCK = 4096
SEED = 0x5EED1D0D

# Words planted at fixed places: escape bytes alone, side by side and mixed with ordinary ones;
# all-zero and all-one words as well, since random words hardly ever give those.
PLANTED = [0x11111111, 0x13131313, 0x5C5C5C5C, 0x115C1311, 0x00000000, 0xFFFFFFFF,
           0x7E5C0011, 0x1300005C]


def _xorshift32(state):
    state ^= (state << 13) & 0xFFFFFFFF
    state ^= state >> 17
    state ^= (state << 5) & 0xFFFFFFFF
    return state


def placeholder_blocks():
    """The 32 blocks as (address, [words]); the same on every call."""
    state = SEED
    blocks = []
    for b in range(BLOCK_COUNT):
        words = []
        for _ in range(WORDS_PER_BLOCK):
            state = _xorshift32(state)
            words.append(state)
        # First and last word of each block, and a few inside, take planted values.
        for k, pos in enumerate((0, WORDS_PER_BLOCK - 1, 1 + 37 * b, 2048 + b)):
            words[pos] = PLANTED[(b + k) % len(PLANTED)]
        blocks.append((FIRST_ADDRESS + b * BLOCK_STRIDE, words))
    return blocks


def lod_lines(blocks):
    lines = list(HEADER)
    total = 0
    for address, words in blocks:
        lines.append("@%08X" % address)
        for w in words:
            lines.append("%08X" % w)
            total = (total + w) & 0xFFFFFFFF
    lines.append("#checksum=%08X" % total)
    return lines


def block_check(words):
    """CRC-32 (as zlib) of the block's bytes in the order they go to the chip: each word least
    significant byte first."""
    return zlib.crc32(b"".join(w.to_bytes(4, "little") for w in words)) & 0xFFFFFFFF


def placeholder_lines():
    return lod_lines(placeholder_blocks())


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    blocks = placeholder_blocks()
    with open(os.path.join(out_dir, "main.lod"), "w", newline="\n") as f:
        f.write("".join(line + "\n" for line in lod_lines(blocks)))
    with open(os.path.join(out_dir, "main.checks"), "w", newline="\n") as f:
        f.write("".join("%08X\n" % block_check(words) for _, words in blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
