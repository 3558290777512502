"""Reads the package's docstrings, written in reStructuredText, as Markdown for the API reference.

A griffe extension (mkdocs.yml loads it for mkdocstrings): before a docstring
is rendered it rewrites the few reStructuredText forms the package uses into
their Markdown equivalents, so that the reference reads as the source does:

- roles such as :class:`~cornex_gym.vector.VectorGame` become code spans
  (``VectorGame``: a ``~`` keeps the last name only);
- a paragraph ending in ``::`` introduces a literal block: a fenced code block;
- simple tables (columns under ``====  ====`` borders) become Markdown tables,
  a row's continuation lines joined to its cells;
- a section title underlined with ``---`` (or ``===``, ``~~~``) becomes a bold line.
"""

from __future__ import annotations

import re
import textwrap
from typing import Any

from griffe import Extension, Object

_ROLE = re.compile(r":(?:py:)?(?:mod|class|func|meth|data|attr|exc|obj|const):`(~?)([^`]+)`")
_BORDER = re.compile(r"^ *=+( +=+)+ *$")
_UNDERLINE = re.compile(r"^(-{3,}|={3,}|~{3,})$")


def _role(match: re.Match[str]) -> str:
    shorten, target = match.groups()
    return f"`{target.rsplit('.', 1)[-1] if shorten else target}`"


def _table(lines: list[str]) -> list[str]:
    """A simple table (its border lines included) as a Markdown table."""
    border = lines[0]
    spans = [(m.start(), m.end()) for m in re.finditer(r"=+", border)]

    def cells(line: str) -> list[str]:
        out = []
        for i, (start, end) in enumerate(spans):
            stop = spans[i + 1][0] if i + 1 < len(spans) else len(line)
            out.append(line[start:stop].strip())
        return out

    rows: list[list[str]] = []
    parts: list[int] = []  # the part of the table each row is in: 1 the header, 2 the body
    borders = 0
    for line in lines:
        if _BORDER.match(line):
            borders += 1
            continue
        if not line.strip():
            continue
        values = cells(line)
        if rows and not values[0] and parts[-1] == borders:
            rows[-1] = [f"{old} {new}".strip() for old, new in zip(rows[-1], values)]
        else:
            rows.append(values)
            parts.append(borders)
    header_rows = parts.count(1) or 1  # without a header row the first row heads the table
    out = ["| " + " | ".join(row) + " |" for row in rows[:header_rows]]
    out.append("|" + "---|" * len(spans))
    out += ["| " + " | ".join(row) + " |" for row in rows[header_rows:]]
    return out


def to_markdown(text: str) -> str:
    """The Markdown reading of a reStructuredText docstring."""
    text = _ROLE.sub(_role, text)
    lines = text.split("\n")
    out: list[str] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        # A simple table: from its top border to its bottom one.
        if _BORDER.match(line):
            end = i + 1
            seen = 1
            while end < len(lines) and seen < 3:
                if _BORDER.match(lines[end]):
                    seen += 1
                end += 1
            if seen == 3:
                if out and out[-1].strip():
                    out.append("")
                out += _table(lines[i:end])
                out.append("")
                i = end
                continue
        # A section title.
        if i + 1 < len(lines) and line.strip() and _UNDERLINE.match(lines[i + 1].strip()) \
                and len(lines[i + 1].strip()) >= len(line.strip()):
            out.append(f"**{line.strip()}**")
            i += 2
            continue
        # A literal block after "::".
        if line.rstrip().endswith("::"):
            intro = line.rstrip()[:-2].rstrip()
            if intro:
                out.append(intro + ":")
            block_start = i + 1
            while block_start < len(lines) and not lines[block_start].strip():
                block_start += 1
            indent = len(line) - len(line.lstrip())
            end = block_start
            while end < len(lines) and (not lines[end].strip()
                                        or len(lines[end]) - len(lines[end].lstrip()) > indent):
                end += 1
            while end > block_start and not lines[end - 1].strip():
                end -= 1
            if end > block_start:
                block = textwrap.dedent("\n".join(lines[block_start:end]))
                out += ["", "```", *block.split("\n"), "```", ""]
                i = end
                continue
            i += 1
            continue
        out.append(line)
        i += 1
    return "\n".join(out)


class RstDocstrings(Extension):
    """Rewrites every docstring once the object tree is loaded."""

    def on_object(self, *, obj: Object, **kwargs: Any) -> None:
        if obj.docstring is not None:
            obj.docstring.value = to_markdown(obj.docstring.value)
