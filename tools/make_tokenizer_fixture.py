#!/usr/bin/env python3
"""Writes the tokenizer test fixture: texts and the token ids that the
reference `tokenizers` library gives them with the built-in model's
tokenizer.json (no special tokens added, no truncation).

Usage: python tools/make_tokenizer_fixture.py
(needs the `tokenizers` package; rerun whenever models/tokenizer.json changes)
"""

import json
from pathlib import Path

from tokenizers import Tokenizer

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "core" / "embedder" / "testdata" / "tokenizer_cases.json"

LONG = " ".join(
    "Memory {i}: the agent noted that the user's meeting with Dr. O'Neil moved to "
    "3:30pm, café au lait preferred, budget ≈ $1,200.".format(i=i) for i in range(30))

TEXTS = [
    "",
    "   \t\n  ",
    "Hello, world!",
    "The quick brown fox jumps over the lazy dog.",
    "Café naïve résumé Ångström façade coöperate",
    "e\u0301 a\u0300 combining marks, and precomposed é à",
    "Punctuation: (a) [b] {c} <d> \"e\" 'f' a+b=c ~x^y|z` $100 #tag @user 50% & * / \\ _",
    "Unicode punctuation: «quoted» „low“ — dash – en · middle ¿qué? ¡sí! …",
    "我爱北京天安门 and 東京タワー 한국어 텍스트",
    "こんにちは世界",
    "Unknown words: qzxvbnmwrtp xylophonistically antidisestablishmentarianism",
    "a" * 101 + " tail",
    "a" * 100 + " fits",
    "[CLS] special tokens [SEP] in text [MASK] and [UNK] and [PAD]",
    "control\u0000chars\u0007 zero\u200bwidth soft\u00adhyphen bom\ufeff end",
    "tabs\tand\nnewlines\r\nand\u00a0nbsp and\u3000ideographic space",
    "ΣΑΣ Σ σς ÖSTERREICH İstanbul Straße ẞ",
    "Привет, мир! Ελληνικά",
    "مرحبا بالعالم हिन्दी भाषा",
    "ＡＢＣ ｆｕｌｌｗｉｄｔｈ ﬁnance ligature",
    "math ∑ ≤ → ∞ × ÷ ± °C",
    "emoji 😀 🎉 👍🏽 and 🫠",
    "numbers 3.14159 1,000,000 2024-05-17 v0.21.1",
    "snake_case camelCase kebab-case dot.separated",
    "don't can't won't it's O'Reilly",
    "URL https://example.com/path?q=1&r=2#frag email a.b@c.io",
    LONG,
]


def main() -> None:
    tok = Tokenizer.from_file(str(ROOT / "models" / "tokenizer.json"))
    cases = [{"text": t, "ids": tok.encode(t, add_special_tokens=False).ids} for t in TEXTS]
    assert any(len(c["ids"]) > 512 for c in cases), "need a text over 512 tokens"
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(cases, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
    print(f"{len(cases)} cases -> {OUT}")


if __name__ == "__main__":
    main()
