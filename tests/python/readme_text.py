"""Reading the README in the tests: its sections, its quick start, the texts it quotes and the
figures it states."""

import contextlib
import io
import re
from pathlib import Path
from types import SimpleNamespace

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def section(title="Building a network"):
    """The text of the section, up to the next section of the same level."""
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def subsection(title, within="Building a network"):
    text = section(within)
    start = text.index(f"\n### {title}\n")
    end = text.find("\n### ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def example_code():
    blocks = re.findall(r"```python\n(.*?)```", section("Quick start"), re.S)
    assert len(blocks) == 1
    return blocks[0]


def one_line(text):
    """A piece of the README as one line: it wraps at blanks, and indents a list item's lines."""
    return re.sub(r"\n *", " ", text)


def quoted(text):
    """The double-quoted texts of a piece of the README, in order."""
    return re.findall(r'"([^"]*)"', text)


def matches(quote, message):
    """Whether a message is the quote, read with "…" standing for any text."""
    pieces = quote.split("…")
    if len(pieces) == 1:
        return message == quote
    if not (message.startswith(pieces[0]) and message.endswith(pieces[-1])):
        return False
    position = len(pieces[0])
    for piece in pieces[1:-1]:
        position = message.find(piece, position)
        if position < 0:
            return False
        position += len(piece)
    return position <= len(message) - len(pieces[-1])


def caught(call, error_type=RuntimeError):
    """The message of the error the call raises."""
    with pytest.raises(error_type) as error:
        call()
    return str(error.value)


def stated(figure):
    """A figure as the README writes it ("7 319.7", "0.00069"): its value and half a unit of its
    last digit, the rounding it was written with."""
    digits = figure.replace(" ", "")
    decimals = len(digits.split(".")[1]) if "." in digits else 0
    return float(digits), 0.5 * 10.0 ** -decimals


def quick_start(code=None):
    """The names the quick start leaves, run quietly; `code` replaces its code."""
    namespace = {"__name__": "readme_example"}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code or example_code(), str(README), "exec"), namespace)
    return SimpleNamespace(**namespace)
