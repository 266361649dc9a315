"""The keyword spotter's networks in PyTorch: the streaming encoder (float or quantized linear
layers), the prediction network and the joint network, read from and written to the same model
data (model/manifest.txt, model/data/*.bin) that the library embeds.

    encoder, prediction, joiner = load_networks()
    out, states = encoder(x, initial_states(batch))          # one chunk per call
    logits = joiner(out[:, t], prediction(ids))
    export_model_data([encoder, prediction, joiner], directory)
"""

from typing import Iterable, List, Optional

from .encoder import STATE_NAMES, STACKS, Encoder, initial_states, state_shapes
from .joiner import JointNetwork
from .model_data import MODEL_DIR, ModelData
from .prediction import PredictionNetwork
from .quantized_linear import QuantizedLinear, quantize_activation

__all__ = ["Encoder", "PredictionNetwork", "JointNetwork", "QuantizedLinear", "ModelData",
           "STATE_NAMES", "STACKS", "MODEL_DIR", "initial_states", "state_shapes",
           "quantize_activation", "load_networks", "export_model_data"]


def load_networks(model_dir: Optional[str] = None, quantized: bool = False):
    """(Encoder, PredictionNetwork, JointNetwork) with the parameters of the model data."""
    data = ModelData(model_dir)
    return (Encoder(quantized).load_model_data(data), PredictionNetwork().load_model_data(data),
            JointNetwork().load_model_data(data))


def export_model_data(networks: Iterable, data_dir: Optional[str] = None,
                      model_dir: Optional[str] = None) -> List[str]:
    """Writes every model tensor of the networks to data_dir (by default the model's data/) in
    the manifest's dtypes and shapes; returns the names written. The linear layers' weights are
    written as their rounded integer codes within [-127, 127] beside their steps."""
    data = ModelData(model_dir)
    tensors = {}
    for network in networks:
        tensors.update(network.model_tensors())
    data.write(tensors, data_dir)
    return list(tensors)
