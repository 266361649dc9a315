#!/usr/bin/env python3
"""The library's encoder and the PyTorch network agree on three consecutive chunks of the bundled
recording: encoder-trace (the command line) records what the library's encoder took and gave, and the
network runs each chunk from the same inputs.

Tolerances, from the arithmetic:
- embed_states comes from the front-end convolutions alone, before any quantizer; the two differ
  only in the order of float32 sums over up to 384 terms, a few ulps of the activations.
- Everything after the first quantizer can flip a code where the two activations straddle a
  rounding boundary; one flipped code changes its layer's output by about 1/255 of the
  activation's range, and the change travels on. So a chunk agrees bit for bit when no code flips
  and otherwise within a few code steps: 2 % relative RMS and 2 % of its range at most on
  encoder_out, 3 % of its range at most on each cache (the trained model, eight chunks of each
  bundled recording: chunks bit for bit or up to 2.0 % RMS, 1.24 % of the output's range, 2.1 % of a
  cache's, and only in the frames the chunk wrote). A wrong step of the recipe moves the outputs
  by their own size, far outside these bounds.
- Float mode has no quantization noise at all, so its distance to the quantized library is the
  quantization noise itself: 5 % relative RMS, 0.1 absolute.
Runs under CTest; exits 77 (skipped) without python3-torch."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
try:
    import numpy as np
    import torch
except ImportError as missing:
    print(f"EncoderAgreement skipped: {missing.name} is not installed (python3-torch, python3-numpy)")
    sys.exit(77)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from torch_network import STATE_NAMES, load_networks, state_shapes  # noqa: E402

CHUNKS = 3
TRACE = None  # the encoder-trace command (in a cross build behind the emulator), from the command line
torch.set_num_threads(1)


def relative_rms(a, b):
    return float(np.sqrt(np.mean((a - b) ** 2)) / max(np.sqrt(np.mean(b ** 2)), 1e-30))


class EncoderAgreement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        subprocess.run([*TRACE, os.path.join(ROOT, "model", "tokens.txt"), os.path.join(ROOT, "model", "keywords.txt"),
                        os.path.join(ROOT, "examples", "audio", "sample.wav"), cls.dir.name, str(CHUNKS)],
                       check=True, stdout=subprocess.DEVNULL)
        cls.encoder = load_networks()[0]
        cls.shapes = state_shapes(1)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def traced(self, chunk, name):
        dtype = np.int64 if name.endswith("processed_lens") else np.float32
        return np.fromfile(os.path.join(self.dir.name, f"chunk{chunk}_{name}.bin"), dtype=dtype)

    def run_chunk(self, chunk, quantized):
        """(network's encoder_out, library's), then {state: (network's, library's)}."""
        self.encoder.configure(quantized)
        x = torch.from_numpy(self.traced(chunk, "x").reshape(1, 45, 80))
        states = [torch.from_numpy(self.traced(chunk, n).reshape(self.shapes[n])) for n in STATE_NAMES]
        with torch.no_grad():
            out, new = self.encoder(x, states)
        library = self.traced(chunk, "encoder_out").reshape(1, 8, 160)
        new_states = {n: (t.numpy(), self.traced(chunk, "new_" + n).reshape(t.shape)) for n, t in zip(STATE_NAMES, new)}
        return (out.numpy(), library), new_states

    def test_the_trace_chains_its_states(self):
        for chunk in range(2, CHUNKS + 1):
            for name in STATE_NAMES:
                np.testing.assert_array_equal(self.traced(chunk, name), self.traced(chunk - 1, "new_" + name), name)

    def test_quantized_mode_agrees_within_a_code_step(self):
        for chunk in range(1, CHUNKS + 1):
            with self.subTest(chunk=chunk):
                (ours, library), states = self.run_chunk(chunk, quantized=True)
                self.assertLess(relative_rms(ours, library), 0.02)
                # One flipped activation code moves its layer by about 1/255 of that layer's
                # range; a few such steps show at the output, so the bound scales with its range.
                spread = float(library.max() - library.min())
                self.assertLess(float(np.max(np.abs(ours - library))), 0.02 * spread)
                for name, (a, b) in states.items():
                    if name == "processed_lens":
                        np.testing.assert_array_equal(a, b)
                    elif name == "embed_states":
                        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-4, err_msg=name)
                    else:
                        self.assertLess(float(np.max(np.abs(a - b))), 0.03 * float(b.max() - b.min()), name)

    def test_float_mode_agrees_within_the_quantization_noise(self):
        for chunk in range(1, CHUNKS + 1):
            with self.subTest(chunk=chunk):
                (ours, library), _ = self.run_chunk(chunk, quantized=False)
                self.assertLess(relative_rms(ours, library), 0.05)
                self.assertLess(float(np.max(np.abs(ours - library))), 0.1)


if __name__ == "__main__":
    TRACE = sys.argv[1:]
    unittest.main(argv=sys.argv[:1])
