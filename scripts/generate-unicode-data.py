#!/usr/bin/env python3
"""Writes src/core/base/unicode_data.inc from Python's unicodedata.

    scripts/generate-unicode-data.py          (re)write the file
    scripts/generate-unicode-data.py --check  fail unless the file is what this writes

The Unicode version is that of the running Python's unicodedata; it is printed and
recorded in the file, and --check names both when they differ.
"""

import argparse
import bisect
import difflib
import pathlib
import re
import sys
import unicodedata

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "src" / "core" / "base" / "unicode_data.inc"
LAST_CODE_POINT = 0x10FFFF

# Shown escaped in quoted text: what does not stand for itself on a terminal.
NOT_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zs", "Zl", "Zp"}
# The one separator that reads fine as itself.
PRINTABLE_SEPARATORS = {0x20}

CAPITAL_SIGMA = 0x03A3
SMALL_SIGMA = 0x03C3

# Hangul syllables decompose by arithmetic (Unicode 3.12), which text.cpp does.
HANGUL_FIRST = 0xAC00
HANGUL_LAST = 0xD7A3
HANGUL_LEADING = 0x1100
HANGUL_VOWEL = 0x1161
HANGUL_TRAILING = 0x11A7
HANGUL_VOWELS = 21
HANGUL_TRAILINGS = 28


def not_printable_ranges():
    ranges = []
    for cp in range(LAST_CODE_POINT + 1):
        if cp in PRINTABLE_SEPARATORS:
            continue
        if unicodedata.category(chr(cp)) not in NOT_PRINTABLE_CATEGORIES:
            continue
        if ranges and ranges[-1][1] == cp - 1:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return [tuple(r) for r in ranges]


def full_lower(cp):
    # A lone code point has no context, so capital sigma never takes its final form.
    return chr(cp).lower()


def lower_tables():
    """Ranges (first, last, delta, step) for one-to-one mappings, where every
    step-th code point from first to last maps to itself plus delta, and the
    mappings to more than one code point."""
    ranges = []
    expansions = []
    for cp in range(LAST_CODE_POINT + 1):
        lower = full_lower(cp)
        if lower == chr(cp):
            continue
        if len(lower) > 1:
            expansions.append((cp, lower))
            continue
        delta = ord(lower) - cp
        if ranges:
            first, last, last_delta, step = ranges[-1]
            gap = cp - last
            # An expansion between the two would fall inside the range.
            clear = not expansions or expansions[-1][0] < last
            if clear and last_delta == delta and (gap == step or (first == last and gap == 2)):
                ranges[-1] = (first, cp, delta, gap)
                continue
        ranges.append((cp, cp, delta, 1))
    return ranges, expansions


def nfd(text):
    return unicodedata.normalize("NFD", text)


def combining_ranges():
    """Ranges (first, last, class) of the code points whose canonical combining
    class is not zero."""
    ranges = []
    for cp in range(LAST_CODE_POINT + 1):
        combining = unicodedata.combining(chr(cp))
        if combining == 0:
            continue
        if ranges and ranges[-1][1] == cp - 1 and ranges[-1][2] == combining:
            ranges[-1] = (ranges[-1][0], cp, combining)
        else:
            ranges.append((cp, cp, combining))
    return ranges


def is_hangul_syllable(cp):
    return HANGUL_FIRST <= cp <= HANGUL_LAST


def decompositions():
    """Each code point but the Hangul syllables with its full canonical decomposition."""
    return [(cp, nfd(chr(cp))) for cp in range(LAST_CODE_POINT + 1)
            if not is_hangul_syllable(cp) and nfd(chr(cp)) != chr(cp)]


def fail(message):
    sys.exit(f"generate-unicode-data: {message}")


def hangul_decomposition(cp):
    index = cp - HANGUL_FIRST
    trailing = index % HANGUL_TRAILINGS
    out = (chr(HANGUL_LEADING + index // (HANGUL_VOWELS * HANGUL_TRAILINGS))
           + chr(HANGUL_VOWEL + index % (HANGUL_VOWELS * HANGUL_TRAILINGS) // HANGUL_TRAILINGS))
    return out + chr(HANGUL_TRAILING + trailing) if trailing else out


def verify_decomposition(combining, decomposed):
    """The decomposition tables, read the way text.cpp reads them (decompose each
    code point, then sort each run of combining marks by class), must give back
    NFD for every code point; and lower-casing must not care whether a name was
    decomposed first, as the key under which names meet lower-cases and then
    decomposes."""
    for earlier, later in zip(combining, combining[1:]):
        if not earlier[0] <= earlier[1] < later[0]:
            fail("combining class ranges overlap or are out of order")
    firsts = [r[0] for r in combining]
    decomposition_of = dict(decomposed)
    if len(decomposition_of) != len(decomposed):
        fail("a code point has two decompositions")

    def combining_class(cp):
        at = bisect.bisect_right(firsts, cp) - 1
        return combining[at][2] if at >= 0 and cp <= combining[at][1] else 0

    def read_nfd(text):
        out = []
        for char in text:
            cp = ord(char)
            if is_hangul_syllable(cp):
                out.extend(hangul_decomposition(cp))
            else:
                out.extend(decomposition_of.get(cp, char))
        start = 0
        while start < len(out):
            if combining_class(ord(out[start])) == 0:
                start += 1
                continue
            end = start
            while end < len(out) and combining_class(ord(out[end])) != 0:
                end += 1
            out[start:end] = sorted(out[start:end], key=lambda c: combining_class(ord(c)))
            start = end
        return "".join(out)

    for cp in range(LAST_CODE_POINT + 1):
        char = chr(cp)
        if combining_class(cp) != unicodedata.combining(char):
            fail(f"U+{cp:04X} has the wrong combining class")
        if read_nfd(char) != nfd(char):
            fail(f"the decomposition tables do not give U+{cp:04X}")
        lowered = "".join(c.lower() for c in nfd(char))
        if nfd(lowered) != nfd(full_lower(cp)):
            fail(f"U+{cp:04X} lower-cases otherwise once decomposed")
        if combining_class(cp) != 0 and [unicodedata.combining(c) for c in full_lower(cp)] != [
                combining_class(cp)]:
            fail(f"U+{cp:04X} changes its combining class when lower-cased")


def verify(not_printable, ranges, expansions):
    """The compact tables, read the way text.cpp reads them, must give back exactly
    what unicodedata says for every code point."""
    for table in (not_printable, ranges):
        for earlier, later in zip(table, table[1:]):
            if not earlier[0] <= earlier[1] < later[0]:
                fail("ranges overlap or are out of order")
    range_firsts = [r[0] for r in not_printable]
    lower_firsts = [r[0] for r in ranges]
    expansion_of = dict(expansions)
    if len(expansion_of) != len(expansions):
        fail("a code point has two expansions")
    for cp in range(LAST_CODE_POINT + 1):
        category = unicodedata.category(chr(cp))
        wanted = category in NOT_PRINTABLE_CATEGORIES and cp not in PRINTABLE_SEPARATORS
        at = bisect.bisect_right(range_firsts, cp) - 1
        listed = at >= 0 and cp <= not_printable[at][1]
        if listed != wanted:
            fail(f"U+{cp:04X} ({category}) is misplaced in the not-printable ranges")

        at = bisect.bisect_right(lower_firsts, cp) - 1
        in_range = False
        given = chr(cp)
        if at >= 0:
            first, last, delta, step = ranges[at]
            if cp <= last and (cp - first) % step == 0:
                in_range = True
                given = chr(cp + delta)
        if cp in expansion_of:
            if in_range:
                fail(f"U+{cp:04X} is both in a range and among the expansions")
            given = expansion_of[cp]
        if given != full_lower(cp):
            fail(f"the lower-case tables do not give U+{cp:04X}")
    if full_lower(CAPITAL_SIGMA) != chr(SMALL_SIGMA):
        fail("capital sigma no longer lower-cases to the small sigma")


def utf8_literal(text):
    out = []
    escaped = False
    for byte in text.encode("utf-8"):
        char = chr(byte)
        # A hex digit right after \xNN would extend that escape.
        plain = 0x20 < byte < 0x7F and char not in '"\\' and not (
            escaped and char in "0123456789abcdefABCDEF")
        out.append(char if plain else f"\\x{byte:02X}")
        escaped = not plain
    return '"' + "".join(out) + '"'


def rows(items, per_line):
    lines = []
    for at in range(0, len(items), per_line):
        lines.append("    " + " ".join(items[at:at + per_line]))
    return "\n".join(lines)


def render(version, not_printable, ranges, expansions, combining, decomposed):
    printable_items = [f"{{0x{first:04X}, 0x{last:04X}}}," for first, last in not_printable]
    range_items = [f"{{0x{first:04X}, 0x{last:04X}, {delta}, {step}}},"
                   for first, last, delta, step in ranges]
    expansion_items = [f"{{0x{cp:04X}, {utf8_literal(lower)}}}," for cp, lower in expansions]
    combining_items = [f"{{0x{first:04X}, 0x{last:04X}, {value}}},"
                       for first, last, value in combining]
    decomposition_items = [f"{{0x{cp:04X}, {utf8_literal(text)}}}," for cp, text in decomposed]
    return f"""\
// Generated by scripts/generate-unicode-data.py from Unicode {version}; do not edit.
// Included once, by text.cpp, inside its unnamed namespace, after the types it names.
// clang-format off

// Code points of the categories {", ".join(sorted(NOT_PRINTABLE_CATEGORIES))} but U+0020.
constexpr std::array<CodeRange, {len(not_printable)}> kNotPrintable{{{{
{rows(printable_items, 5)}
}}}};

// Every step-th code point from first to last lower-cases to itself plus delta.
constexpr std::array<LowerRange, {len(ranges)}> kLowerRanges{{{{
{rows(range_items, 3)}
}}}};

// Lower case of more than one code point, as UTF-8.
constexpr std::array<LowerExpansion, {len(expansions)}> kLowerExpansions{{{{
{rows(expansion_items, 1)}
}}}};

// Every code point from first to last has this canonical combining class; any
// other has class 0.
constexpr std::array<CombiningRange, {len(combining)}> kCombiningRanges{{{{
{rows(combining_items, 4)}
}}}};

// Full canonical decomposition, as UTF-8; the Hangul syllables are left to
// arithmetic.
constexpr std::array<Decomposition, {len(decomposed)}> kDecompositions{{{{
{rows(decomposition_items, 3)}
}}}};

// clang-format on
"""


def recorded_version(text):
    match = re.search(r"from Unicode ([0-9.]+);", text)
    return match.group(1) if match else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="fail unless the file is exactly what would be written")
    args = parser.parse_args()

    version = unicodedata.unidata_version
    print(f"Unicode {version}")
    not_printable = not_printable_ranges()
    ranges, expansions = lower_tables()
    verify(not_printable, ranges, expansions)
    combining = combining_ranges()
    decomposed = decompositions()
    verify_decomposition(combining, decomposed)
    generated = render(version, not_printable, ranges, expansions, combining, decomposed)
    shown = OUTPUT.relative_to(ROOT)

    if not args.check:
        OUTPUT.write_text(generated, encoding="utf-8", newline="\n")
        print(f"wrote {shown}")
        return 0

    current = OUTPUT.read_text(encoding="utf-8") if OUTPUT.exists() else ""
    if current == generated:
        print(f"{shown} is up to date")
        return 0
    recorded = recorded_version(current)
    if recorded is not None and recorded != version:
        print(f"{shown} was generated from Unicode {recorded}, but this python3 has "
              f"Unicode {version}: regenerate it, or check with a python3 of that version",
              file=sys.stderr)
    else:
        sys.stderr.writelines(difflib.unified_diff(
            current.splitlines(keepends=True), generated.splitlines(keepends=True),
            f"{shown} (as it is)", f"{shown} (as generated)"))
        print(f"{shown} differs from what scripts/generate-unicode-data.py writes",
              file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
