#!/usr/bin/env python3
"""Smoke test of the training recipe on a handful of tiny synthetic utterances (each token a fixed
spectral pattern held for a few rows): the chunk loop against the engine's chunking, targets and
prediction-network contexts, greedy decoding, batching, masking, a few float updates (the loss is
finite and falls), resumption from the checkpoint, quantized fine-tuning, two ranks, and the
export round trip through the manifest into a temporary folder. Runs under CTest in seconds;
exits 77 (skipped) without python3-torch or python3-torchaudio."""

import os
import random
import shutil
import sys
import tempfile
import types
import unittest
from dataclasses import replace

sys.dont_write_bytecode = True
try:
    import numpy as np
    import torch
    import torchaudio  # noqa: F401
except ImportError as missing:
    print(f"TrainSmoke skipped: {missing.name} is not installed "
          "(python3-torch, python3-torchaudio, python3-numpy)")
    sys.exit(77)

import paths  # noqa: E402
import torch_network as tn  # noqa: E402
import batching  # noqa: E402
import epochs  # noqa: E402
import checkpoints  # noqa: E402
import export  # noqa: E402
import model_setup  # noqa: E402
import ranks  # noqa: E402
import shards  # noqa: E402
import parallel_encoder  # noqa: E402
import streaming  # noqa: E402
import trainer  # noqa: E402
import train  # noqa: E402
from greedy_decode import ctc_greedy_decode, edit_distance, error_rate, greedy_decode  # noqa: E402
from objectives import make_targets  # noqa: E402
from spec_augment import MaskingConfig, mask_batch  # noqa: E402

torch.set_num_threads(1)
SILENCE = -15.942385  # the front end's floor
SYMBOLS = (3, 4, 5, 6, 7, 8)


def synthetic_utterances(count, seed):
    """Tokens drawn from SYMBOLS, each a fixed spectral pattern held 12 rows, between quiet rows."""
    g = torch.Generator().manual_seed(seed)
    patterns = torch.rand(max(SYMBOLS) + 1, 80, generator=torch.Generator().manual_seed(99)) * 12 - 12
    out = []
    for n in range(count):
        tokens = [SYMBOLS[int(i)] for i in torch.randint(0, len(SYMBOLS), (2 + n % 2,), generator=g)]
        rows = [torch.full((8, 80), SILENCE)]
        rows += [patterns[t].expand(12, 80) for t in tokens]
        rows.append(torch.full((8, 80), SILENCE))
        features = torch.cat(rows) + 0.3 * torch.randn(8 + 12 * len(tokens) + 8, 80, generator=g)
        out.append(shards.Utterance(features, tokens, f"U{n}", f"speaker{n % 3}", "synthetic", ""))
    return out


class Workspace:
    """A temporary data folder (train and heldout_real shards) and work folder, shared by the
    tests that train."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="train-smoke-")
        self.data = os.path.join(self.root, "data")
        self.work = os.path.join(self.root, "work")
        shards.write_shard(os.path.join(self.data, "train", "shard_0000.pt"),
                           synthetic_utterances(6, 1))
        shards.write_shard(os.path.join(self.data, "heldout_real", "shard_0000.pt"),
                           synthetic_utterances(2, 2))

    def config(self, **changes):
        base = trainer.TrainConfig(
            data_dir=self.data, work_dir=self.work, steps=8, lr=3e-3, warmup=2,
            budget=batching.BatchBudget(max_rows=400, max_cells=10 ** 6, max_utterances=3),
            masking=MaskingConfig(enabled=False), eval_utterances=2, eval_every=8,
            checkpoint_every=4, log_every=4, show_decodes=0)
        return replace(base, **changes)


WORKSPACE = None


def workspace():
    global WORKSPACE
    if WORKSPACE is None:
        WORKSPACE = Workspace()
    return WORKSPACE


def tearDownModule():
    if WORKSPACE is not None:
        shutil.rmtree(WORKSPACE.root, ignore_errors=True)


class Chunking(unittest.TestCase):
    def test_chunk_counts_cover_every_row(self):
        for rows, chunks in ((1, 1), (45, 1), (46, 2), (77, 2), (78, 3), (109, 3)):
            self.assertEqual(streaming.chunk_count(rows), chunks, rows)
            self.assertGreaterEqual(streaming.padded_rows(chunks), rows)

    def test_padding_repeats_the_quietest_value_and_counts_eight_frames_per_chunk(self):
        a, b = torch.randn(50, 80), torch.randn(45, 80)
        x, frames = streaming.pad_batch([a, b])
        self.assertEqual(tuple(x.shape), (2, 77, 80))
        self.assertEqual(frames.tolist(), [16, 8])
        torch.testing.assert_close(x[0, :50], a, rtol=0, atol=0)
        torch.testing.assert_close(x[0, 50:], a.amin(0).expand(27, 80), rtol=0, atol=0)
        torch.testing.assert_close(x[1, 45:], b.amin(0).expand(32, 80), rtol=0, atol=0)

    def test_the_loop_feeds_chunks_as_the_engine_does(self):
        encoder = tn.load_networks()[0].configure(False)
        x = torch.randn(1, 77, 80) * 3 - 8
        with torch.no_grad():
            looped = streaming.encode(encoder, x)
            first, states = encoder(x[:, :45], tn.initial_states(1))
            second, _ = encoder(x[:, 32:77], states)
        torch.testing.assert_close(looped, torch.cat([first, second], 1), rtol=0, atol=0)
        with self.assertRaises(ValueError):
            streaming.encode(encoder, x[:, :60])

    def test_truncated_gradients_stop_at_chunk_boundaries(self):
        encoder = tn.load_networks()[0].configure(False)
        x = (torch.randn(1, 77, 80) * 3 - 8).requires_grad_(True)
        for detach, reaches_first_chunk in ((False, True), (True, False)):
            x.grad = None
            streaming.encode(encoder, x, detach)[:, 8:].sum().backward()
            # Rows 0..31 feed only the first chunk; the second chunk sees them only via states.
            self.assertEqual(bool(x.grad[0, :32].abs().sum() > 0), reaches_first_chunk, detach)


    def test_whole_utterances_give_what_the_chunk_loop_gives(self):
        # Long enough that every stack's attention window slides past the start and the carried
        # caches fill; front-end weights that pass the input on, so every path matters.
        networks = model_setup.load(paths.MODEL_DIR)
        model_setup.initialise_front_end_(networks, 3)
        encoder = networks.encoder.configure(False)
        x = (torch.randn(2, 45 + 32 * 11, 80) * 4 - 12).requires_grad_(True)
        looped = streaming.encode(encoder, x)
        whole = parallel_encoder.encode(encoder, x)
        torch.testing.assert_close(whole, looped, rtol=1e-4, atol=1e-5)
        g_looped, = torch.autograd.grad(looped.square().sum(), x)
        g_whole, = torch.autograd.grad(whole.square().sum(), x)
        torch.testing.assert_close(g_whole, g_looped, rtol=1e-3, atol=1e-5)
        # A change in the last chunk's rows changes nothing before it.
        with torch.no_grad():
            y = x.detach().clone()
            y[:, -32:] += 1.0
            changed = parallel_encoder.encode(encoder, y)
        torch.testing.assert_close(changed[:, :-8], whole.detach()[:, :-8], rtol=0, atol=0)
        with self.assertRaises(ValueError):
            parallel_encoder.encode(encoder, x[:, :60])
        with self.assertRaises(ValueError):
            parallel_encoder.encode(tn.load_networks()[0].configure(True), x)


class Schedule(unittest.TestCase):
    def test_warm_up_then_a_half_cosine_down_to_the_final_rate(self):
        f = lambda step: trainer.learning_rate_factor(step, 10, 110, 0.01)  # noqa: E731
        self.assertAlmostEqual(f(1), 0.1)
        self.assertAlmostEqual(f(5), 0.5)
        self.assertAlmostEqual(f(10), 1.0)
        self.assertAlmostEqual(f(60), 0.505)  # half way down
        self.assertAlmostEqual(f(110), 0.01)
        self.assertAlmostEqual(f(500), 0.01)
        after = [f(s) for s in range(10, 111)]
        self.assertEqual(after, sorted(after, reverse=True))
        self.assertEqual(trainer.learning_rate_factor(7, 0, 0, 0.01), 1.0)

    def test_the_exported_weights_are_the_average_of_the_snapshots(self):
        networks = {"w": torch.tensor([1.0, 2.0]), "n": torch.tensor(3, dtype=torch.int64)}
        saved = {"networks": networks, "average_count": 0}
        self.assertIs(trainer.exported_weights(saved), networks)
        saved.update(average_count=2, average_sum={"w": torch.tensor([1.0, 5.0]),
                                                   "n": torch.tensor(6.0)})
        averaged = trainer.exported_weights(saved)
        self.assertEqual(averaged["w"].tolist(), [0.5, 2.5])
        self.assertEqual(averaged["w"].dtype, torch.float32)
        self.assertEqual(averaged["n"].dtype, torch.int64)


class EpochPlans(unittest.TestCase):
    def utterances(self, count, rows):
        out = []
        for n in range(count):
            features = torch.arange(rows * 80, dtype=torch.float32).reshape(rows, 80) + 1000 * n
            out.append(shards.Utterance(features, [3 + n % 5, 4], f"u{n}", f"s{n}",
                                        ("real", "synthetic")[n % 2], ""))
        return out

    def test_sources_come_as_often_as_their_weights(self):
        items = self.utterances(400, 77)
        rng = __import__("random").Random(1)
        weighted = epochs.weighted(items, {"real": 2.0, "synthetic": 0.5}, rng)
        real = sum(u.source == "real" for u in weighted)
        synthetic = sum(u.source == "synthetic" for u in weighted)
        self.assertEqual(real, 400)
        self.assertTrue(70 <= synthetic <= 130, synthetic)
        self.assertEqual(epochs.weighted(items, {"real": 0.0, "synthetic": 0.0}, rng), [])
        self.assertEqual(epochs.parse_weights(" a=2, b=0.5 ,"), {"a": 2.0, "b": 0.5})
        for bad in ("a", "=2", "a=-1", "a=x"):
            with self.assertRaises(ValueError, msg=bad):
                epochs.parse_weights(bad)

    def test_joined_streams_put_each_part_on_a_chunk_boundary_behind_a_gap_of_background(self):
        items = self.utterances(60, 77)
        plan = epochs.EpochPlan({}, joined_share=0.6, join_max_rows=400, join_max_parts=3)
        epoch = epochs.epoch_utterances(items, plan, 1, 0, 0)
        self.assertEqual(len(epoch), len([x for x in epochs.epoch_utterances(items, plan, 1, 0, 0)]))
        joined = [u for u in epoch if isinstance(u, epochs.JoinedUtterance)]
        self.assertTrue(joined)
        used = sorted(u.text for x in epoch for u in getattr(x, "parts", [x]))
        self.assertEqual(used, sorted(u.text for u in items))  # every utterance once
        for stream in joined:
            rows = stream.features
            self.assertEqual(rows.shape[0], stream.rows)
            self.assertLessEqual(stream.rows, plan.join_max_rows)
            self.assertEqual(stream.tokens, [t for u in stream.parts for t in u.tokens])
            at = 0
            for part, gap in zip(stream.parts, stream.gaps + [0]):
                self.assertEqual(at % streaming.CHUNK_SHIFT, 0)
                torch.testing.assert_close(rows[at:at + 64], part.features[:64], rtol=0, atol=0)
                kept = (part.rows // 32) * 32
                background = part.features[-epochs.BACKGROUND_ROWS:]
                for r in rows[at + kept:at + kept + 32 * gap]:
                    self.assertTrue(bool((background == r).all(1).any()))
                at += kept + 32 * gap
            torch.testing.assert_close(stream.features, rows, rtol=0, atol=0)  # the same each time
        self.assertNotEqual([u.text for u in epoch],
                            [u.text for u in epochs.epoch_utterances(items, plan, 1, 1, 0)])


class InputNormalisation(unittest.TestCase):
    def test_the_first_convolution_sees_normalised_rows_and_folds_onto_raw_ones(self):
        networks = model_setup.load(paths.MODEL_DIR)
        networks.set_input_normalisation(-12.0, 4.0)
        conv = networks.encoder.embed.conv0
        x = torch.randn(2, 1, 45, 80) * 4 - 12
        # The parameters act on (x + 12) / 4 with the raw rows' zero border, where the
        # normalised value is 12 / 4.
        normalised = torch.nn.functional.pad((x + 12) / 4, (1, 1), value=3.0)
        expected = torch.nn.functional.conv2d(normalised, conv.weight, conv.bias)
        with torch.no_grad():
            torch.testing.assert_close(conv(x), expected, rtol=1e-4, atol=1e-4)
            exported = networks.exported()[0].configure(False)
            self.assertIs(type(exported.embed.conv0), torch.nn.Conv2d)
            rows = torch.randn(1, 77, 80) * 4 - 12
            torch.testing.assert_close(streaming.encode(exported, rows),
                                       streaming.encode(networks.encoder.configure(False), rows),
                                       rtol=0, atol=0)

    def test_moments_give_the_mean_and_spread_of_every_value(self):
        from input_normalisation import feature_moments, mean_and_scale
        a, b = torch.tensor([[1.0, 3.0]]), torch.tensor([[5.0], [7.0]])
        mean, scale = mean_and_scale([x + y for x, y in zip(feature_moments([a]),
                                                            feature_moments([b]))])
        self.assertAlmostEqual(mean, 4.0)
        self.assertAlmostEqual(scale, 5.0 ** 0.5)


class TargetsAndDecoding(unittest.TestCase):
    def test_contexts_are_the_last_two_tokens_from_minus_one_and_blank(self):
        t = make_targets([[5, 7, 9], [4]])
        self.assertEqual(t.lengths.tolist(), [3, 1])
        self.assertEqual(t.contexts[0].tolist(), [[-1, 0], [0, 5], [5, 7], [7, 9]])
        self.assertEqual(t.contexts[1, :2].tolist(), [[-1, 0], [0, 4]])
        self.assertEqual(t.padded[0].tolist(), [5, 7, 9])

    def test_greedy_decode_emits_at_most_one_token_per_frame_and_treats_2_as_blank(self):
        seen = []

        class Prediction(torch.nn.Module):
            def forward(self, ids):
                seen.append(ids.tolist())
                return torch.zeros(ids.shape[0], 160)

        class Joiner(torch.nn.Module):
            def forward(self, frames, decoder):  # the frame's first value names its token
                return torch.nn.functional.one_hot(frames[:, 0].long(), 197).float()

        wanted = [[0, 5, 2, 2, 7, 0, 9], [6, 6, 0, 0, 0, 0, 8]]
        frames = torch.zeros(2, 7, 160)
        frames[:, :, 0] = torch.tensor(wanted, dtype=torch.float32)
        hyps = greedy_decode(frames, torch.tensor([7, 4]), Prediction(), Joiner())
        self.assertEqual(hyps, [[5, 7, 9], [6, 6]])
        self.assertEqual(seen[0], [[-1, 0], [-1, 0]])
        self.assertEqual(seen[1], [[-1, 0], [0, 6]])   # only the stream that emitted moves
        self.assertEqual(seen[2], [[0, 5], [6, 6]])

    def test_ctc_greedy_decode_merges_repeats_and_drops_blanks(self):
        path = torch.tensor([[0, 5, 5, 0, 5, 7, 7, 9]])
        log_probs = torch.nn.functional.one_hot(path, 197).float().log()
        self.assertEqual(ctc_greedy_decode(log_probs, torch.tensor([8])), [[5, 5, 7, 9]])
        self.assertEqual(ctc_greedy_decode(log_probs, torch.tensor([3])), [[5]])

    def test_the_transducer_loss_waits_for_the_ctc_warm_up_then_ramps_in(self):
        for step, weight in ((0, 0.0), (10, 0.0), (15, 0.5), (20, 1.0), (400, 1.0)):
            stub = types.SimpleNamespace(step=step, config=types.SimpleNamespace(
                transducer_warmup=10))
            self.assertEqual(trainer.RankTrainer.transducer_weight(stub), weight, step)
        stub = types.SimpleNamespace(step=0, config=types.SimpleNamespace(transducer_warmup=0))
        self.assertEqual(trainer.RankTrainer.transducer_weight(stub), 1.0)

    def test_edit_distance_and_error_rate(self):
        for a, b, d in (([], [], 0), ([1], [], 1), ([], [1, 2], 2), ([1, 2, 3], [1, 3], 1),
                        ([1, 2, 3], [3, 2, 1], 2), ([4, 5], [4, 5], 0)):
            self.assertEqual(edit_distance(a, b), d, (a, b))
        self.assertAlmostEqual(error_rate([[1, 2], []], [[1, 3], [4, 5]]), 3 / 4)


class BatchesAndMasks(unittest.TestCase):
    def test_batches_keep_their_budgets_and_hold_every_utterance_once(self):
        utterances = synthetic_utterances(40, 3) + [
            shards.Utterance(torch.zeros(400, 80), [3] * 30, "", "", "", "")]
        budget = batching.BatchBudget(max_rows=300, max_cells=3000, max_utterances=4)
        batches = batching.make_batches(utterances, budget, 1, 0)
        self.assertEqual(sorted(i for b in batches for i in b), list(range(len(utterances))))
        for b in batches:
            chunks = max(streaming.chunk_count(utterances[i].rows) for i in b)
            targets = max(len(utterances[i].tokens) for i in b)
            if len(b) > 1:
                self.assertLessEqual(streaming.padded_rows(chunks) * len(b), budget.max_rows)
                self.assertLessEqual(chunks * 8 * (targets + 1) * len(b), budget.max_cells)
                self.assertLessEqual(len(b), budget.max_utterances)
        self.assertEqual(batches, batching.make_batches(utterances, budget, 1, 0))
        ordered = batching.make_batches(utterances, budget, 1, 0, shortest_first=True)
        lengths = [max(streaming.chunk_count(utterances[i].rows) for i in b) for b in ordered]
        self.assertEqual(lengths, sorted(lengths))
        self.assertNotEqual(batches, batching.make_batches(utterances, budget, 1, 1))

    def test_every_rank_runs_a_batch_of_the_same_cost_rank_at_each_update(self):
        def share(seed):
            g = random.Random(seed)
            return [shards.Utterance(torch.zeros(g.randrange(40, 900), 80),
                                     [3] * g.randrange(1, 40), "", "", "", "") for _ in range(60)]
        budget = batching.BatchBudget(max_rows=700, max_cells=40000, max_utterances=8)
        orders = []
        for rank in range(2):
            utterances = share(rank)
            batches = batching.make_batches(utterances, budget, 1 + rank, 3)[:10]
            costs = [batching.batch_cost(utterances, b) for b in batches]
            aligned = batching.aligned_by_cost(batches, costs, 1, 3)
            self.assertEqual(sorted(aligned), sorted(batches))
            self.assertEqual(aligned, batching.aligned_by_cost(batches, costs, 1, 3))
            self.assertNotEqual(aligned, batching.aligned_by_cost(batches, costs, 1, 4))
            by_cost = sorted(range(len(batches)), key=lambda i: (costs[i], i))
            orders.append([by_cost.index(batches.index(b)) for b in aligned])
        self.assertEqual(orders[0], orders[1])
        self.assertNotEqual(orders[0], sorted(orders[0]))

    def test_masks_touch_only_the_utterance_rows(self):
        x = torch.randn(2, 77, 80)
        config = MaskingConfig(frequency_masks=2, max_frequency_width=10, rows_per_time_mask=10,
                               max_time_width=8)
        masked = mask_batch(x, [50, 77], config, torch.Generator().manual_seed(5))
        torch.testing.assert_close(masked[0, 50:], x[0, 50:], rtol=0, atol=0)
        self.assertGreater(int((masked != x).sum()), 0)
        disabled = mask_batch(x, [50, 77], replace(config, enabled=False), torch.Generator())
        self.assertIs(disabled, x)


class Files(unittest.TestCase):
    def test_checkpoints_are_written_whole(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "sub", "last.pt")
            checkpoints.save_atomic({"step": 3}, path)
            checkpoints.save_atomic({"step": 4}, path)
            self.assertEqual(os.listdir(os.path.dirname(path)), ["last.pt"])
            self.assertEqual(checkpoints.load(path)["step"], 4)
            self.assertIsNone(checkpoints.load(os.path.join(d, "none.pt")))

    def test_a_folder_is_replaced_whole(self):
        with tempfile.TemporaryDirectory() as d:
            target, new = os.path.join(d, "data"), os.path.join(d, "new")
            os.makedirs(target)
            os.makedirs(new)
            open(os.path.join(target, "old.bin"), "w").close()
            open(os.path.join(new, "fresh.bin"), "w").close()
            export.replace_directory(new, target)
            self.assertEqual(os.listdir(target), ["fresh.bin"])
            self.assertEqual(sorted(os.listdir(d)), ["data"])

    def test_bad_shards_are_refused_with_a_reason(self):
        with tempfile.TemporaryDirectory() as d:
            cases = {"short.pt": {"features": [torch.zeros(3, 80)]},
                     "blank.pt": {f: [v] for f, v in zip(shards.FIELDS, (
                         torch.zeros(3, 80), [0, 5], "", "", "", ""))},
                     "width.pt": {f: [v] for f, v in zip(shards.FIELDS, (
                         torch.zeros(3, 40), [5], "", "", "", ""))}}
            for name, shard in cases.items():
                torch.save(shard, os.path.join(d, name))
            with open(os.path.join(d, "junk.pt"), "wb") as f:
                f.write(b"not a shard")
            for name in list(cases) + ["junk.pt"]:
                with self.assertRaises(shards.ShardError, msg=name):
                    shards.read_shard(os.path.join(d, name))


class Training(unittest.TestCase):
    """In order: float updates, resumption, quantized fine-tuning, export."""

    def test_1_float_updates_lower_the_loss_and_resume(self):
        ws = workspace()
        first = trainer.RankTrainer(0, 1, ws.config())
        first.run()
        losses = [rnnt for _, rnnt, _ in first.history]
        self.assertEqual(len(losses), 8)
        self.assertTrue(all(np.isfinite(losses)), losses)
        self.assertLess(np.mean(losses[-2:]), 0.7 * np.mean(losses[:2]), losses)
        saved = checkpoints.load(ws.config().checkpoint_path(trainer.FLOAT))
        self.assertEqual(saved["step"], 8)
        self.assertIsNotNone(saved["per"])  # evaluated at the last step
        resumed = trainer.RankTrainer(0, 1, ws.config(steps=10))
        self.assertEqual(resumed.step, 8)
        resumed.run()
        self.assertEqual([s for s, _, _ in resumed.history], [9, 10])

    def test_2_quantized_fine_tuning_keeps_codes_in_range(self):
        ws = workspace()
        quantized = trainer.RankTrainer(0, 1, ws.config(stage=trainer.QUANTIZED, steps=2, lr=1e-3))
        self.assertTrue(quantized.networks.encoder.quantized)
        quantized.run()
        self.assertTrue(all(np.isfinite([r for _, r, _ in quantized.history])))
        for layer in model_setup.dense_layers(quantized.networks):
            self.assertLessEqual(float(layer.weight.abs().max()), 127.0)
            self.assertFalse(layer.step.requires_grad)
        self.assertEqual(checkpoints.load(
            ws.config().checkpoint_path(trainer.QUANTIZED))["stage"], trainer.QUANTIZED)

    def test_3_export_round_trips_through_the_manifest(self):
        ws = workspace()
        saved = checkpoints.load(ws.config().checkpoint_path(trainer.QUANTIZED))
        networks = model_setup.load(model_setup.placeholder_model_dir(ws.work))
        networks.load_state_dict(saved["networks"])
        model_dir = os.path.join(ws.root, "exported")
        os.makedirs(model_dir)
        shutil.copyfile(os.path.join(paths.MODEL_DIR, "manifest.txt"),
                        os.path.join(model_dir, "manifest.txt"))
        names = export.export_networks(networks.exported(), os.path.join(model_dir, "data"))
        manifest = tn.ModelData(model_dir).manifest
        self.assertEqual(sorted(names), sorted(manifest))
        self.assertEqual([n for n in os.listdir(model_dir) if n.startswith(".export")], [])
        data = tn.ModelData(model_dir)
        for name, entry in manifest.items():
            self.assertEqual(os.path.getsize(data.path(name)), entry.byte_size, name)
            if entry.layout not in ("NC8n", "NC6n"):
                self.assertEqual(data.array(name).shape, entry.shape, name)
        for j, layer in networks.encoder.dense_layers():
            codes = data.array(f"encoder_dense_weight_{j}")
            self.assertEqual(codes.dtype, np.int16)
            self.assertLessEqual(int(np.abs(codes).max()), 127)
        # The exported files drive the network as the library would load them.
        encoder, prediction, joiner = tn.load_networks(model_dir, quantized=True)
        with torch.no_grad():
            out, states = encoder(torch.full((1, 45, 80), SILENCE) + torch.rand(1, 45, 80),
                                  tn.initial_states(1))
            logits = joiner(out[:, 0], prediction(torch.tensor([[-1, 0]])))
        self.assertTrue(torch.isfinite(out).all() and torch.isfinite(logits).all())
        self.assertTrue(export.differs_from_placeholder(os.path.join(model_dir, "data")))
        self.assertFalse(export.differs_from_placeholder(
            os.path.join(model_setup.placeholder_model_dir(ws.work), "data")))

    def test_5_joined_streams_and_weights_train_and_the_run_resumes_from_the_repository(self):
        ws = workspace()
        work = os.path.join(ws.root, "work-joined")
        config = ws.config(work_dir=work, steps=3, eval_every=3, average_from=2, average_every=1,
                           plan=epochs.EpochPlan({"synthetic": 2.0}, joined_share=1.0,
                                                 join_max_rows=400))
        run = trainer.RankTrainer(0, 1, config)
        run.run()
        self.assertTrue(all(np.isfinite([r for _, r, _ in run.history])))
        saved = checkpoints.load(config.checkpoint_path(trainer.FLOAT))
        self.assertEqual(saved["average_count"], 2)
        # The last weights and their average, each measured at the last update.
        self.assertEqual([(e["stage"], e["step"]) for e in saved["log"]],
                         [("float", 3), ("float average", 3)])
        repo = os.path.join(ws.root, "repo")
        os.makedirs(repo)
        old = train.REPO_CHECKPOINT, train.REPO_LOG
        train.REPO_CHECKPOINT = os.path.join(repo, "checkpoint.pt")
        train.REPO_LOG = os.path.join(repo, "training_log.tsv")
        try:
            args = types.SimpleNamespace(work=work)
            train._keep(args)
            with open(train.REPO_LOG, encoding="utf-8") as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[1].split("\t")[:3], ["stage", "step", "epoch"])
            self.assertEqual(lines[2].split("\t")[:2], ["float", "3"])
            fresh = os.path.join(ws.root, "work-elsewhere")
            train._restore(types.SimpleNamespace(work=fresh))
            moved = checkpoints.load(trainer.TrainConfig(work_dir=fresh).checkpoint_path(trainer.FLOAT))
            self.assertEqual(moved["step"], 3)
            # A work folder that is further on keeps its own checkpoint.
            further = dict(moved, step=5)
            checkpoints.save_atomic(further, trainer.TrainConfig(work_dir=fresh).checkpoint_path(
                trainer.FLOAT))
            train._restore(types.SimpleNamespace(work=fresh))
            self.assertEqual(checkpoints.load(trainer.TrainConfig(work_dir=fresh).checkpoint_path(
                trainer.FLOAT))["step"], 5)
        finally:
            train.REPO_CHECKPOINT, train.REPO_LOG = old

    def test_6_an_update_in_two_batches_has_the_gradient_of_one(self):
        ws = workspace()
        run = trainer.RankTrainer(0, 1, ws.config(work_dir=os.path.join(ws.root, "work-accumulate"),
                                                  lr=0.0, clip_norm=1e9))
        batch = run.train_set[:4]
        grads = []
        for split in ([batch], [batch[:2], batch[2:]]):
            sums = run.update(split, torch.Generator().manual_seed(1))
            self.assertEqual(sums[3], 4)
            grads.append(torch.cat([p.grad.reshape(-1) for p in run.parameters]))
        torch.testing.assert_close(grads[1], grads[0], rtol=1e-4, atol=1e-7)

    def test_4_two_ranks_train_in_step(self):
        ws = workspace()
        work = os.path.join(ws.root, "work-two-ranks")
        ranks.run_ranks(2, trainer.train_rank, ws.config(work_dir=work, steps=2, eval_every=2))
        saved = checkpoints.load(os.path.join(work, "checkpoints", "float", "last.pt"))
        self.assertEqual(saved["step"], 2)


if __name__ == "__main__":
    unittest.main(verbosity=1)
