"""The networks as training holds them.

The encoder's linear layers store integer weight codes and one step per matrix (real weight =
code x step). Adam moves every parameter by about the learning rate per update, so in float
training a layer holds its real weights (step 1, not trained) and every parameter moves on the
same scale. For quantized fine-tuning each layer is requantized onto the full code range, the
codes train with the learning rate divided by the layer's step (the same real-valued moves) and
stay within [-127, 127]."""

import copy
import os
import shutil
import subprocess
import sys
import tempfile
from typing import Dict, List, Tuple

import torch

import paths
import torch_network as tn
from input_normalisation import InputNormalisedConv
from objectives import CtcHead
from torch_network.embedding import CONVOLUTIONS
from torch_network.quantized_linear import WEIGHT_LIMIT


class Networks(torch.nn.Module):
    """Everything training updates: the three exported networks and the CTC head. The encoder's
    first convolution trains on normalised rows (input_normalisation.py)."""

    def __init__(self, encoder: tn.Encoder, prediction: tn.PredictionNetwork,
                 joiner: tn.JointNetwork):
        super().__init__()
        self.encoder, self.prediction, self.joiner = encoder, prediction, joiner
        self.encoder.embed.conv0 = InputNormalisedConv(self.encoder.embed.conv0)
        self.joiner.tanh_in_float64 = False  # float32 lattice: half the memory
        self.ctc_head = CtcHead()

    @torch.no_grad()
    def set_input_normalisation(self, mean: float, scale: float) -> None:
        conv = self.encoder.embed.conv0
        conv.input_mean.fill_(mean)
        conv.input_scale.fill_(scale)

    def exported(self) -> List[torch.nn.Module]:
        """The networks as the library runs them: a copy of the encoder with the first
        convolution folded onto raw rows, the prediction and joint networks."""
        encoder = copy.deepcopy(self.encoder)
        encoder.embed.conv0 = self.encoder.embed.conv0.folded()
        return [encoder, self.prediction, self.joiner]


def placeholder_model_dir(work_dir: str) -> str:
    """A model folder (manifest and data) holding the seeded placeholder, the starting point of
    training whatever model/data holds now."""
    target = os.path.join(work_dir, "placeholder")
    if os.path.isdir(target):
        return target
    os.makedirs(work_dir, exist_ok=True)
    # Made aside and renamed into place, so ranks starting together never see half of it.
    staging = tempfile.mkdtemp(prefix=".placeholder-", dir=work_dir)
    try:
        shutil.copyfile(os.path.join(paths.MODEL_DIR, "manifest.txt"),
                        os.path.join(staging, "manifest.txt"))
        subprocess.run([sys.executable, os.path.join(paths.MODEL_DIR, "generate_placeholder.py"),
                        "--out", os.path.join(staging, "data")], check=True,
                       stdout=subprocess.DEVNULL)
        try:
            os.rename(staging, target)
        except OSError:
            if not os.path.isdir(target):  # not a rank that came first
                raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return target


# The placeholder's convolutional front end keeps activations finite but passes almost nothing
# of the input on: its output varies over time by about 5 % of its size, and the encoder output
# by 6 %. Trained from there, the encoder output stays nearly constant and the prediction network
# learns alone. Weights drawn with a spread of FRONT_END_GAIN / sqrt(fan-in) (zero biases) pass
# about half of the input's variation through the front end and a third to the encoder output.
FRONT_END_GAIN = 2.0


@torch.no_grad()
def initialise_front_end_(networks: Networks, seed: int) -> None:
    generator = torch.Generator().manual_seed(seed)
    for name in CONVOLUTIONS:
        conv = getattr(networks.encoder.embed, name)
        fan_in = conv.weight[0].numel()
        conv.weight.copy_(torch.randn(conv.weight.shape, generator=generator)
                          * (FRONT_END_GAIN / fan_in ** 0.5))
        conv.bias.zero_()


def load(model_dir: str) -> Networks:
    encoder, prediction, joiner = tn.load_networks(model_dir)
    return Networks(encoder, prediction, joiner)


def dense_layers(networks: Networks) -> List[tn.QuantizedLinear]:
    return [layer for _, layer in networks.encoder.dense_layers()]


@torch.no_grad()
def to_real_weights_(networks: Networks) -> None:
    for layer in dense_layers(networks):
        layer.weight.mul_(layer.step)
        layer.step.fill_(1.0)


@torch.no_grad()
def to_weight_codes_(networks: Networks) -> None:
    for layer in dense_layers(networks):
        layer.requantize_()


@torch.no_grad()
def limit_weight_codes_(networks: Networks) -> None:
    for layer in dense_layers(networks):
        layer.weight.clamp_(-WEIGHT_LIMIT, WEIGHT_LIMIT)


def configure(networks: Networks, quantized: bool) -> None:
    """Float training or quantized fine-tuning (the kernels' quantized layers in the forward pass,
    the plain float32 flavour of the rest); the steps are never trained."""
    networks.encoder.configure(quantized, exact=False)
    for layer in dense_layers(networks):
        layer.step.requires_grad_(False)


def parameter_groups(networks: Networks, lr: float, quantized: bool) -> List[Dict]:
    codes = {id(layer.weight): layer for layer in dense_layers(networks)} if quantized else {}
    plain = [p for p in networks.parameters() if p.requires_grad and id(p) not in codes]
    groups = [{"params": plain, "lr": lr}]
    for layer in codes.values():
        groups.append({"params": [layer.weight], "lr": lr / float(layer.step)})
    return groups


def trained_parameters(networks: Networks) -> List[torch.nn.Parameter]:
    return [p for p in networks.parameters() if p.requires_grad]


def parameter_count(networks: Networks) -> Tuple[int, int]:
    """(parameters of the exported networks, of the CTC head)."""
    exported = sum(p.numel() for m in (networks.encoder, networks.prediction, networks.joiner)
                   for p in m.parameters())
    return exported, sum(p.numel() for p in networks.ctc_head.parameters())
