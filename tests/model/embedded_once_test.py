#!/usr/bin/env python3
"""Every model tensor is embedded in the shared library at most once, in one layout.

Reads the library's ELF symbol table (any 64-bit little-endian ELF, so a cross-built library too)
and finds, for each tensor of model/manifest.txt, the objects that embed it: its own name, or
zk_packed_<name> for a tensor kernels read in a blocked layout. The test fails when
  - a tensor has both (its listed layout and its packed copy),
  - a check-harness tensor (harness_*) is in the library at all, or
  - two embedded tensors hold the same values in any order (one tensor embedded twice under two
    names, whatever the layout).
Usage: embedded_once_test.py LIBRARY MANIFEST
"""

import struct
import sys
import unittest

LIBRARY = MANIFEST = None
ELEMENT_SIZE = {"float32": 4, "float64": 8, "int8": 1, "uint8": 1, "int16": 2, "int32": 4, "int64": 8}
PACKED_PREFIX = "zk_packed_"


def read_manifest(path):
    """{name: dtype} of every manifest line."""
    tensors = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if fields:
                tensors[fields[0]] = fields[1]
    return tensors


def elf_objects(path):
    """{symbol name: bytes} of every sized symbol with data in the file (.symtab)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("%s: not a 64-bit little-endian ELF file" % path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    objects = {}
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        strtab = sections[link]
        for at in range(offset, offset + size, entsize):
            name_at, _, _, shndx, value, length = struct.unpack_from("<IBBHQQ", data, at)
            if length == 0 or shndx == 0 or shndx >= len(sections):
                continue
            _, _, _, addr, sec_offset, sec_size, _, _, _, _ = sections[shndx]
            if sections[shndx][1] == 8 or not addr <= value < addr + sec_size:  # SHT_NOBITS
                continue
            start = strtab[4] + name_at
            name = data[start:data.index(b"\0", start)].decode()
            objects[name] = data[sec_offset + value - addr:sec_offset + value - addr + length]
    return objects


class EmbeddedOnce(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manifest = read_manifest(MANIFEST)
        cls.objects = elf_objects(LIBRARY)
        # {tensor: [symbols embedding it]}
        cls.embedded = {name: [s for s in (name, PACKED_PREFIX + name) if s in cls.objects]
                        for name in cls.manifest}

    def test_the_library_has_its_symbol_table(self):
        self.assertTrue(any(self.embedded.values()), "no model tensor found: is the library stripped?")

    def test_no_tensor_in_two_layouts(self):
        twice = {name: symbols for name, symbols in self.embedded.items() if len(symbols) > 1}
        self.assertEqual(twice, {})

    def test_no_harness_tensor_in_the_library(self):
        harness = [name for name, symbols in self.embedded.items() if name.startswith("harness_") and symbols]
        self.assertEqual(harness, [])

    def test_no_two_tensors_hold_the_same_values(self):
        seen = {}
        for name, symbols in sorted(self.embedded.items()):
            for symbol in symbols:
                raw = self.objects[symbol]
                size = ELEMENT_SIZE[self.manifest[name]]
                values = b"".join(sorted(raw[i:i + size] for i in range(0, len(raw), size)))
                key = (self.manifest[name], values)
                with self.subTest(tensor=name):
                    self.assertNotIn(key, seen, "%s holds the values of %s" % (symbol, seen.get(key)))
                seen[key] = symbol


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    LIBRARY, MANIFEST = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
