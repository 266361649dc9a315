"""Training on several processes that this script starts itself (torch.distributed with the gloo
backend over the loopback interface), one thread each, and the collective steps they share."""

import os
import socket
from typing import Callable, List

import torch
import torch.distributed as dist
import torch.multiprocessing as mp


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _rank_main(rank: int, world: int, port: int, target: Callable, args) -> None:
    torch.set_num_threads(1)
    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank,
                            world_size=world)
    try:
        target(rank, world, args)
    finally:
        dist.destroy_process_group()


def run_ranks(world: int, target: Callable, args) -> None:
    """Runs target(rank, world, args) on `world` processes (in this process when world is 1);
    returns when all have finished, raises when any failed."""
    if world == 1:
        torch.set_num_threads(1)
        target(0, 1, args)
        return
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    # The largest tensors (the lattice's) from mmap, returned when freed: with the C library's
    # growing threshold they end up in the heap, whose fragments kept each rank's resident size
    # growing by hundreds of MB. The heap keeps up to 128 MB free at its top, so the many smaller
    # tensors of every update do not fault their pages in afresh each time.
    os.environ.setdefault("MALLOC_MMAP_THRESHOLD_", str(16 << 20))
    os.environ.setdefault("MALLOC_TRIM_THRESHOLD_", str(128 << 20))
    # Every batch has other lengths, and the convolution library keeps a compiled kernel (with its
    # scratch) per shape, up to a thousand by default.
    os.environ.setdefault("ONEDNN_PRIMITIVE_CACHE_CAPACITY", "64")
    mp.spawn(_rank_main, args=(world, _free_port(), target, args), nprocs=world, join=True)


def distributed() -> bool:
    return dist.is_available() and dist.is_initialized()


def all_sum(values: List[float]) -> List[float]:
    """Element-wise sums over the ranks (float64)."""
    t = torch.tensor(values, dtype=torch.float64)
    if distributed():
        dist.all_reduce(t)
    return t.tolist()


def all_min(value: int) -> int:
    t = torch.tensor([value], dtype=torch.int64)
    if distributed():
        dist.all_reduce(t, op=dist.ReduceOp.MIN)
    return int(t)


def sum_gradients(parameters: List[torch.nn.Parameter], extra: List[float]) -> List[float]:
    """Sums the gradients of every rank in one collective call (one flat buffer, so small
    tensors do not each pay a round trip), and the `extra` numbers with them; the summed
    gradients are written back, the summed extras returned."""
    grads = [p.grad if p.grad is not None else torch.zeros_like(p) for p in parameters]
    flat = torch.cat([g.reshape(-1).double() for g in grads] +
                     [torch.tensor(extra, dtype=torch.float64)])
    if distributed():
        dist.all_reduce(flat)
    offset = 0
    for p, g in zip(parameters, grads):
        n = g.numel()
        p.grad = flat[offset:offset + n].view_as(p).to(p.dtype)
        offset += n
    return flat[offset:].tolist()
