#!/usr/bin/env python3
"""The catalogue's split patterns, our matcher against Python's `regex` module.

Runs the three pattern texts verbatim (as split_probe prints them) in `regex`
and compares the pieces with what split_probe cuts, over generated strings
that put every character class next to every other one, and over real
multilingual text. Before that it checks the class table of every code point
and the caseless contraction letters against `regex` directly.

    split_differential.py --probe build/brasswick_split_probe --count 20000 [--seed 1]

Exit status 0 when everything agrees, 1 on a difference (the first few are
printed), 77 when the `regex` module is missing.
"""
import argparse
import random
import subprocess
import sys
import time
import unicodedata

try:
    import regex
except ImportError:
    print("split_differential: Python's regex module is not installed (pip install regex)")
    sys.exit(77)

MAX = 0x110000
SURROGATES = range(0xD800, 0xE000)

# Class bits of core/unicode_tables.h, as regex classes.
CLASS_BITS = [
    (1, r"\p{L}"),
    (2, r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]"),
    (4, r"[\p{Ll}\p{Lm}\p{Lo}\p{M}]"),
    (8, r"\p{N}"),
    (16, r"\s"),
    (32, r"[\r\n]"),
    (64, r"[^\s\p{L}\p{N}]"),
]

WHITE_SPACE = [chr(c) for c in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                0x2028, 0x2029, 0x202F, 0x205F, 0x3000)]
# Characters that look like or once were spaces, but are not White_Space.
NEAR_SPACES = [chr(c) for c in (0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x00AD, 0x1C, 0x1D, 0x1E, 0x1F,
                                0x00, 0x7F, 0x2800, 0x3164, 0xFFA0, 0x115F)]
CONTRACTION_BITS = ["'s", "'t", "'re", "'ve", "'m", "'ll", "'d", "'S", "'T", "'RE", "'Re", "'rE", "'VE", "'M",
                    "'LL", "'lL", "'D", "'\u017f", "'\u212a", "'x", "'", "''", "'r", "'l", "'v", "'e"]
NEWLINE_BITS = ["\r", "\n", "\r\n", "\n\r", "\r\n\r\n", "\n\n", " \n", "\n ", " \r\n ", "\t\n", "\u3000\n",
                "\n\u00a0", "\r\r", "/\n", "\n/"]


def all_chars():
    return "".join(chr(c) for c in range(MAX) if c not in SURROGATES)


def check_classes(probe, chars, failures):
    """The table byte of every code point against regex's own classes."""
    table = subprocess.run([probe, "--classes"], check=True, capture_output=True).stdout
    if len(table) != MAX:
        failures.append(f"--classes gave {len(table)} bytes, want {MAX}")
        return
    want = bytearray(MAX)
    for bit, cls in CLASS_BITS:
        for m in regex.finditer(cls, chars):
            want[ord(m.group())] |= bit
    bad = [c for c in range(MAX) if c not in SURROGATES and table[c] != want[c]]
    for c in bad[:10]:
        failures.append(f"class bits of U+{c:04X}: table {table[c]}, regex {want[c]}")
    if bad:
        failures.append(f"{len(bad)} code points with other class bits than regex gives")


def check_caseless(probe, chars, failures):
    """Every non-ASCII character that regex matches against a contraction letter caselessly."""
    listed = subprocess.run([probe, "--caseless"], check=True, capture_output=True, text=True).stdout.split("\n")
    got = sorted((int(line.split()[0], 16), line.split()[1]) for line in listed if line)
    want = sorted((ord(m.group()), letter) for letter in "dlmrstv"
                  for m in regex.finditer(f"(?i:{letter})", chars) if ord(m.group()) >= 0x80)
    if got != want:
        failures.append(f"caseless letters: table {got}, regex {want}")


def category_pools(chars):
    """Characters of each general category, and those whose class changed since Unicode 14."""
    pools = {}
    for gc in ("Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe", "Pi",
               "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Cc", "Cf", "Co", "Cn"):
        pools[gc] = regex.findall(rf"\p{{{gc}}}", chars)
    # unicodedata carries the Unicode 14 data; regex the current tables.
    changed = []
    for gc in ("Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No"):
        changed += [c for c in pools[gc] if unicodedata.category(c) != gc]
    pools["changed"] = changed
    astral = [c for gc in ("Lu", "Ll", "Lo", "Mn", "Nd", "So") for c in pools[gc] if ord(c) > 0xFFFF]
    pools["astral"] = astral
    return pools


MULTILINGUAL = [
    "Привет, мир! Это проверка: 123 рубля, «цитата» и т.д.\nНовая строка — ёлка.",
    "Слава Україні! Їжак і ґудзик, 2024 рік.",
    "中文文本，包含标点符号。还有数字１２３和English混合！\n第二行",
    "日本語のテキスト、カタカナとひらがな。ｶﾀｶﾅ半角も。",
    "한국어 텍스트입니다. 숫자 42개와 함께!",
    "النص العربي مع التشكيل: مُحَمَّدٌ، والأرقام ١٢٣٤٥ و 6789.",
    "हिन्दी पाठ में मात्राएँ और अंक १२३४ हैं। क्या यह सही है?",
    "עברית עם ניקוד: שָׁלוֹם עוֹלָם 123.",
    "Ελληνικά: Καλημέρα κόσμε! ΑΒΓ αβγ ς.",
    "ภาษาไทยไม่มีช่องว่างระหว่างคำ ๑๒๓",
    "Tiếng Việt có dấu: Hà Nội, Đà Nẵng; e\u0301 o\u0302\u0301.",
    "Emoji 👍🏽 and ZWJ 👩‍👩‍👧 families, flags 🇩🇪, keycaps 1️⃣.",
    "Mixed: DON'T won't I'M you'RE they'Ve we'LL he'D it'ſ ＫＥＬＶＩＮ \u212a.",
    "Kawi digits \U00011F50\U00011F51\U00011F52\U00011F53 and Nag Mundari \U0001E4F0\U0001E4F1\U0001E4F2\U0001E4F3\U0001E4F4.",
    "ǅemo ǈudmila ǋavier ꟏ Ext-H 𱍐𱍑 Ext-I 𮯰𮯱 math 𝐀𝐁𝐜𝐝 𝟎𝟏𝟐.",
    "Tab\tseparated\tvalues\r\nand\u00a0no-break\u202fspaces\u3000ideographic　space.",
    "https://example.com/path/to?x=1&y=2 // comment /* block */\n\tif (a) { b(); }",
]


class Generator:
    def __init__(self, rng, pools):
        self.rng = rng
        self.pools = pools
        self.kinds = [k for k in pools if pools[k]]
        letters = [c for gc in ("Lu", "Ll", "Lt", "Lm", "Lo") for c in pools[gc]]
        self.letters_by_size = [[c for c in letters if len(c.encode()) == n] for n in (2, 3, 4)]

    def char(self):
        r = self.rng.random()
        if r < 0.12:
            return self.rng.choice(WHITE_SPACE)
        if r < 0.16:
            return self.rng.choice(NEAR_SPACES)
        if r < 0.30:
            return self.rng.choice("aZsStTrReEvVmMlLdD0179'\"/.,!? -_#<|>")
        return self.rng.choice(self.pools[self.rng.choice(self.kinds)])

    def piece(self):
        r = self.rng.random()
        if r < 0.08:
            return self.rng.choice(CONTRACTION_BITS)
        if r < 0.14:
            return self.rng.choice(NEWLINE_BITS)
        if r < 0.20:
            digits = self.pools[self.rng.choice(["Nd", "Nl", "No", "changed"])]
            return "".join(self.rng.choice(digits) if self.rng.random() < 0.3 else self.rng.choice("0123456789")
                           for _ in range(self.rng.randint(1, 8)))
        c = self.char()
        return c * (self.rng.randint(2, 6) if self.rng.random() < 0.2 else 1)

    def word(self):
        """Letters of one UTF-8 size, as most scripts write words, with now and then a character of any
        other class or size inside (a mark, a digit, a space, a letter of another size) or a contraction after."""
        rng = self.rng
        pool = rng.choice(self.letters_by_size)
        size = len(pool[0].encode())
        # Runs of one script and case are what real text has; a random pool mixes them.
        if rng.random() < 0.5:
            start = rng.randrange(len(pool))
            pool = pool[start:start + rng.randint(2, 40)]
        chars = [rng.choice(pool) for _ in range(rng.randint(1, 40 // size))]
        for _ in range(rng.choice((0, 0, 1, 2))):
            chars.insert(rng.randrange(len(chars) + 1), self.char())
        tail = rng.choice(CONTRACTION_BITS) if rng.random() < 0.1 else ""
        return rng.choice(("", "", " ", "\u00a0", "'", "\n")) + "".join(chars) + tail

    def ascii_piece(self):
        """Mostly ASCII, as English and code are, with a generated piece now and then."""
        r = self.rng.random()
        rng = self.rng
        if r < 0.45:
            word = "".join(rng.choice("etaoinshrdlucmfwypvbgkqjxzETAOINSHRDLU") for _ in range(rng.randint(1, 12)))
            return (" " if rng.random() < 0.7 else "") + word
        if r < 0.55:
            return " " * rng.randint(0, 1) + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 8)))
        if r < 0.65:
            return " " * rng.randint(0, 1) + "".join(rng.choice("!?.,;:-/()'\"#<|>") for _ in range(rng.randint(1, 4)))
        if r < 0.75:
            return "".join(rng.choice(" \t\r\n") for _ in range(rng.randint(1, 5)))
        if r < 0.80:
            return rng.choice(CONTRACTION_BITS)
        if r < 0.85:
            # Runs longer than the 64 bytes the matcher classes at once.
            return rng.choice("aQ7 !\n") * rng.randint(50, 80)
        return self.piece()

    def text(self):
        if self.rng.random() < 0.1:
            # Words of other scripts, runs of many bytes.
            return "".join(self.word() for _ in range(self.rng.randint(1, 20)))
        if self.rng.random() < 0.08:
            return "".join(self.ascii_piece() for _ in range(self.rng.randint(10, 60)))
        if self.rng.random() < 0.05:
            # A slice of real text, with generated characters spliced in.
            line = self.rng.choice(MULTILINGUAL)
            a = self.rng.randrange(len(line))
            b = min(len(line), a + self.rng.randint(1, 40))
            return line[a:b] + "".join(self.piece() for _ in range(self.rng.randint(0, 3)))
        return "".join(self.piece() for _ in range(self.rng.randint(1, 14)))


def expected_ends(compiled, text, start):
    return [m.end() for m in compiled.finditer(text, start)]


def run_batch(probe, cases):
    data = bytearray()
    for p, start, text in cases:
        raw = text.encode("utf-8")
        data += f"{p} {start} {len(raw)}\n".encode() + raw
    out = subprocess.run([probe], input=bytes(data), capture_output=True, check=True).stdout.decode()
    lines = out.split("\n")
    return [[int(x) if x.isdigit() else x for x in line.split()] for line in lines[: len(cases)]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--batch", type=int, default=20000)
    args = parser.parse_args()

    started = time.monotonic()
    failures = []
    chars = all_chars()
    check_classes(args.probe, chars, failures)
    check_caseless(args.probe, chars, failures)
    patterns = subprocess.run([args.probe, "--patterns"], check=True, capture_output=True,
                              text=True).stdout.split("\n")[:3]
    compiled = [regex.compile(p) for p in patterns]
    pools = category_pools(chars)

    rng = random.Random(args.seed)
    gen = Generator(rng, pools)
    fixed = [line for line in MULTILINGUAL] + ["\n".join(MULTILINGUAL)]
    compared = 0
    differences = 0
    remaining = args.count
    first = True
    while remaining > 0 or first:
        texts = fixed if first else []
        first = False
        n = min(args.batch, remaining)
        remaining -= n
        texts = texts + [gen.text() for _ in range(n)]
        cases = []
        for text in texts:
            start = 0 if rng.random() < 0.8 else rng.randrange(len(text))
            for p in range(3):
                cases.append((p, start, text))
        got = run_batch(args.probe, cases)
        for (p, start, text), ends in zip(cases, got):
            want = expected_ends(compiled[p], text, start)
            compared += 1
            if ends != want:
                differences += 1
                if len(failures) < 20:
                    failures.append(f"pattern {'ABC'[p]} from {start} on {text[:200]!r}: ours {ends[:40]}, "
                                    f"regex {want[:40]}")
    strings = compared // 3
    print(f"split_differential: {strings} strings x 3 patterns, {differences} differences, "
          f"every code point's classes checked, {time.monotonic() - started:.1f} s")
    for f in failures:
        print("  " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
