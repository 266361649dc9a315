"""Runs work over many files in batches, at most `jobs` processes at a time, and gathers what each
batch gave, batch by batch in order."""

import concurrent.futures
import subprocess


class RunError(Exception):
    pass


def batches(items, jobs, most=64):
    """About four batches per process, so that long and short batches even out; at most `most` items
    in one."""
    size = max(1, min(most, -(-len(items) // max(1, 4 * jobs))))
    return [items[i:i + size] for i in range(0, len(items), size)]


def program_lines(args, prefix):
    """The output lines of a program that start with prefix; RunError when it fails."""
    done = subprocess.run(args, capture_output=True, text=True, errors="replace")
    if done.returncode != 0:
        tail = "\n".join(done.stderr.strip().splitlines()[-5:])
        raise RunError(f"{args[0]} exited {done.returncode}: {tail}")
    return [line for line in done.stdout.splitlines() if line.startswith(prefix)]


def in_batches(function, items, jobs, most=64):
    """function(batch) -> list, for every batch (each starts its own process), joined in order."""
    chosen = batches(list(items), jobs, most)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        return [x for part in pool.map(function, chosen) for x in part]


def run_in_batches(command, items, jobs, prefix):
    """The prefixed lines of command + batch over all batches."""
    return in_batches(lambda batch: program_lines(list(command) + list(batch), prefix), items, jobs)


def map_in_processes(function, items, jobs):
    """function(item) for every item in up to `jobs` processes, in order."""
    items = list(items)
    if jobs <= 1 or len(items) < 2:
        return [function(item) for item in items]
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(function, items, chunksize=max(1, len(items) // (8 * jobs))))
