"""The token table (model/tokens.txt): on each line a symbol, blank space and its id. The one
Python reader of the format; it reads the table as the engine does: a line counts when it holds a
symbol, blank space and an integer in the int32 range (anything after it is ignored), other lines
are passed over, and the first line of a symbol counts. Standard library only."""

import re

# A line: the symbol and the digits of its id (the engine's white space is ASCII only).
TOKEN_LINE = re.compile(r"[ \t\n\v\f\r]*([^ \t\n\v\f\r]+)[ \t\n\v\f\r]+([+-]?[0-9]+)")
SPECIALS = ["<blk>", "<sos/eos>", "<unk>"]
UNUSED_PREFIX = "<unused_"


def read_token_table(path):
    """{symbol: id} in file order. Raises OSError or UnicodeDecodeError when the file cannot be
    read."""
    ids = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            entry = TOKEN_LINE.match(line)
            if entry is None or not -2**31 <= int(entry[2]) < 2**31:
                continue
            ids.setdefault(entry[1], int(entry[2]))
    return ids


def is_unit(symbol):
    """True for a phoneme unit, false for the specials and the unused ids."""
    return symbol not in SPECIALS and not symbol.startswith(UNUSED_PREFIX)


def symbol_names(path):
    """{id: symbol} of the table (the first symbol of an id)."""
    names = {}
    for symbol, i in read_token_table(path).items():
        names.setdefault(i, symbol)
    return names
