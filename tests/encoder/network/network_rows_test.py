#!/usr/bin/env python3
"""The generator refuses kernel rows that do not fit their kernel: a copy that would read outside
an argument or leave output elements unwritten, and a model tensor the manifest lacks or gives
another shape. Runs under CTest; Python 3 standard library only."""

import copy
import os
import sys
import unittest

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
import encoder_network as net  # noqa: E402
import generate_encoder_sources as gen  # noqa: E402
from manifest import read_manifest  # noqa: E402


def kernel(short):
    return net.KERNELS[net.PREFIX + short]


def with_row(short, **changes):
    k = copy.deepcopy(kernel(short))
    for field, value in changes.items():
        k.row[field] = value
    return k


class CopyRows(unittest.TestCase):
    def test_every_shipped_copy_row_fits(self):
        for k in net.KERNELS.values():
            if k.kind == "strided_copy":
                gen.check_copy(k)

    def test_a_slice_reaching_past_its_input_is_refused(self):
        # new_cached_key_0 keeps rows 16 to 143 of 144; starting at row 17 reads row 144.
        row = kernel("strided_slice_6").row
        bad = with_row("strided_slice_6", piece_offset=[row["piece_offset"][0] + 128])
        with self.assertRaises(AssertionError):
            gen.check_copy(bad)

    def test_a_negative_reach_is_refused(self):
        bad = with_row("strided_slice_2", piece_offset=[-1])
        with self.assertRaises(AssertionError):
            gen.check_copy(bad)

    def test_pieces_that_leave_output_rows_unwritten_are_refused(self):
        row = kernel("concatenate").row
        bad = with_row("concatenate", piece_end=[row["piece_end"][0], row["piece_end"][1] - 1])
        with self.assertRaises(AssertionError):
            gen.check_copy(bad)

    def test_units_must_be_a_prefix_of_the_output(self):
        with self.assertRaises(AssertionError):
            gen.check_copy(with_row("strided_slice_6", units=127))


class ModelTensors(unittest.TestCase):
    def manifest(self):
        return {t.name: t for t in read_manifest(os.path.join(ROOT, "model", "manifest.txt"))}

    def test_shipped_rows_name_tensors_of_the_manifest(self):
        gen.check_tensors(list(net.KERNELS.values()), self.manifest())

    def test_a_missing_or_reshaped_tensor_stops_the_build(self):
        k = kernel("nn_conv2d_add")
        manifest = self.manifest()
        del manifest[k.row["bias"].name]
        with self.assertRaises(SystemExit):
            gen.check_tensors([k], manifest)
        manifest = self.manifest()
        manifest[k.row["weights"].name].shape = [128, 1, 7, 6]
        with self.assertRaises(SystemExit):
            gen.check_tensors([k], manifest)


if __name__ == "__main__":
    unittest.main()
