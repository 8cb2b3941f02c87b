#!/usr/bin/env python3
"""Fails on a co_await that GCC 12 may resume into a broken frame: one inside the condition of an
if, switch, while, do-while or for, or one that is an operand of &&, || or ?: (the temporaries of
such an await are not kept in the coroutine's frame). Await into a local first, then test it; an
if's init-statement (`if (auto r = co_await f(); !r)`) is fine.

    await_conditions_check.py <folder>...   prints "file:line: why" for each, exit 1 if any
"""
import pathlib
import re
import sys

TOKEN = re.compile(
    r'R"(?P<d>[^(\s]{0,16})\(.*?\)(?P=d)"'  # raw string
    r'|"(?:\\.|[^"\\\n])*"'  # string
    r"|'(?:\\.|[^'\\\n])*'"  # character
    r"|//[^\n]*|/\*.*?\*/"  # comments
    r"|^[ \t]*#(?:\\\n|[^\n])*"  # preprocessor line
    r"|[A-Za-z_]\w*|\d[\w.']*"
    r"|&&|\|\||::|->|<<=|>>=|[-+*/%&|^!=<>]=|\+\+|--|<<|>>"
    r"|\S",
    re.S | re.M)
CONTROL = {"if", "switch", "while", "for"}
OPEN = {"(": ")", "[": "]", "{": "}"}
BLOCK_WORDS = {"if", "for", "while", "switch", "return", "co_return", "do", "try", "else"}


def tokens(text):
    out, line, seen = [], 1, 0
    for m in TOKEN.finditer(text):
        t = m.group(0)
        line += text.count("\n", seen, m.start())
        seen = m.start()
        if t[0] in "\"'#" or t.startswith(("//", "/*", 'R"')):
            continue
        out.append((t, line))
    return out


def scan(toks):
    """Pairs each bracket with its partner and records each token's enclosing open bracket."""
    match, parent, stack = {}, [], []
    for i, (t, _) in enumerate(toks):
        if t in ")]}" and stack:
            j = stack.pop()
            match[j], match[i] = i, j
        parent.append(stack[-1] if stack else -1)
        if t in OPEN:
            stack.append(i)
    return match, parent


def top_level(toks, match, start, end):
    """Indices of the tokens directly inside (start, end), nested groups skipped."""
    i = start + 1
    while i < end:
        yield i
        i = match.get(i, i) + 1 if toks[i][0] in OPEN else i + 1


def is_block(toks, match, brace):
    return any(toks[i][0] == ";" or toks[i][0] in BLOCK_WORDS
               for i in top_level(toks, match, brace, match.get(brace, len(toks))))


def segment(toks, match, group, at, cuts):
    """The top-level tokens of `group` between the cuts around position `at`."""
    end = match.get(group, len(toks))
    seg = []
    for i in top_level(toks, match, group, end):
        if toks[i][0] in cuts:
            if i > at:
                break
            seg = []
        else:
            seg.append(i)
    return seg


def conditional_operand(toks, seg):
    for k, i in enumerate(seg):
        t = toks[i][0]
        if t in ("||", "?"):
            return True
        # `auto&& x = ...` declares, it does not test.
        if t == "&&" and not (k and toks[seg[k - 1]][0] in ("auto", ">")):
            return True
    return False


def check(toks):
    match, parent = scan(toks)
    found = []
    for i, (t, line) in enumerate(toks):
        if t != "co_await":
            continue
        why, at, group = None, i, parent[i]
        while group >= 0 and why is None:
            kind = toks[group][0]
            if kind == "{" and is_block(toks, match, group):
                if conditional_operand(toks, segment(toks, match, group, at, {";"})):
                    why = "an operand of &&, || or ?:"
                break
            head = toks[group - 1][0] if group > 0 else ""
            if kind == "(" and head == "constexpr" and group > 1 and toks[group - 2][0] == "if":
                head = "if"
            if kind == "(" and head in CONTROL:
                parts = [k for k in top_level(toks, match, group, match.get(group, len(toks)))
                         if toks[k][0] == ";"]
                if head in ("if", "switch"):
                    init_only = parts and at < parts[0]
                    why = None if init_only else f"in the condition of {'an if' if head == 'if' else 'a switch'}"
                elif head == "while":
                    why = "in the condition of a while"
                elif parts and at > parts[0]:  # a range-for's range is not tested
                    why = "in the condition of a for"
                break
            if conditional_operand(toks, segment(toks, match, group, at, {",", ";"})):
                why = "an operand of &&, || or ?:"
            at, group = group, parent[group]
        if why:
            found.append((line, why))
    return found


def main(folders):
    bad = 0
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h") or "co_await" not in path.read_text(errors="replace"):
                continue
            for line, why in check(tokens(path.read_text(errors="replace"))):
                print(f"{path}:{line}: co_await {why}; await into a local first")
                bad += 1
    if bad:
        print(f"{bad} co_await(s) in conditions (GCC 12 resumes them into a broken frame)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
