"""The shapes of input (bench/gen.cpp makes and describes them), the sets they are chosen in,
and the data files made of them in bench/data/ (never committed)."""

import os
import subprocess

from build import ROOT

DATA = os.path.join(ROOT, "bench", "data")

# The timed shapes, in order, and whether the stdio baseline's output must equal reduce's:
# only where every line is at most 64 bytes with its line feed and every total within 32 bits.
SHAPES = {
    "words": True,
    "urls": True,
    "long": False,
    "spaced": True,
    "crlf": True,
    "signed": True,
    "longcount": False,
    "totals": True,
    "fields": True,
    "midkeys": False,
    "mix": False,
    "wordfreq": True,
    "paths": False,
    "padcounts": True,
    "midcounts": False,
    "forms": False,
}

# The bands of count lengths, digitsN[-signed][-runs]. Their totals stay within 32 bits only
# with counts of at most 3 digits, or of 7 in runs of 1-4 records.
BANDS = {
    f"digits{most}{sign}{runs}": most == 3 or (most == 7 and not runs)
    for most in (3, 7, 12, 19) for sign in ("", "-signed") for runs in ("", "-runs")
}

# words and mix with their keys in byte order, for the options that check the order.
SORTED = {"words-sorted": True, "mix-sorted": False}

# The shapes whose output is a third of their input or more: where writing it sets the pace.
OUTPUT_HEAVY = ["urls", "long", "paths", "padcounts", "midcounts", "forms"]

# Names that --shapes takes for a set of shapes, alone or among shapes.
SETS = {
    "timed": list(SHAPES),
    "bands": list(BANDS),
    "output": OUTPUT_HEAVY,
    "all": list(SHAPES) + list(BANDS),
}

SCALING_SHAPES = ["words", "urls", "wordfreq"]
SMALL_SHAPES = ["words", "wordfreq", "urls"]
SMALL_MEBIBYTES = [9, 12, 16, 24, 32, 48, 64]
# The shapes --variants counts, besides those that --shapes names: words and mix, and the
# same in byte order, which an option that checks the order accepts.
VARIANT_SHAPES = ["words", "mix", "words-sorted", "mix-sorted"]

# Inputs for reduce's memory alone, and their sizes in MB: the longest keys, and one
# enormous ignored field.
MEMORY_SHAPES = [("maxkey", 64), ("widefield", 260)]


def comparable(shape):
    """Whether the stdio baseline's output on shape must equal reduce's."""
    return {**SHAPES, **BANDS, **SORTED}[shape]


def chosen(text):
    """The shapes that a --shapes list names, sets expanded, each once, in order."""
    known = {**SHAPES, **BANDS, **SORTED}
    shapes = []
    for name in (n for n in text.split(",") if n):
        if name not in known and name not in SETS:
            raise SystemExit(f"unknown shape {name}: choose from {','.join(known)}, "
                             f"or a set: {','.join(SETS)}")
        shapes += [s for s in SETS.get(name, [name]) if s not in shapes]
    return shapes


def generate(gen, shape, megabytes):
    """The path of the shape's input of that size, generated unless it is there already."""
    path = os.path.join(DATA, f"{shape}-{megabytes}.tsv")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        with open(path + ".part", "wb") as out:
            subprocess.run([*gen, shape, str(megabytes)], stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def first_megabytes(gen, shape, megabytes):
    """The first megabytes million bytes of the shape, cut back to the last whole line."""
    path = os.path.join(DATA, f"{shape}-first{megabytes}.tsv")
    if not os.path.exists(path):
        with open(generate(gen, shape, megabytes), "rb") as f:
            head = f.read(megabytes * 10**6)
        with open(path + ".part", "wb") as out:
            out.write(head[:head.rfind(b"\n") + 1])
        os.rename(path + ".part", path)
    return path


def count_lines(path):
    lines = 0
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            lines += block.count(b"\n")
    return lines
