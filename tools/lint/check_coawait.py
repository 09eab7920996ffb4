#!/usr/bin/env python3
"""Finds aggregate temporaries in full-expressions that contain co_await.

GCC 12 destroys such a temporary twice when the expression suspends: an
aggregate (a struct without constructors) that has a member needing
destruction, created with braces or parentheses inside an expression that
also holds a co_await, e.g. `co_await send(Item{a, b})`, and likewise a
lambda that captures by value (`co_await run([s = text] { ... })`). Build the
value in a named local first, or give the type a constructor.

The check learns which structs of the tree are such aggregates, then reports
every co_await statement that creates one as a temporary, and every braced
list passed as an argument there (its type cannot be seen from the text).
"""
import re
import sys
from pathlib import Path

ROOTS = ["base", "platform", "core", "backend_link", "service", "app", "tools", "tls", "tests", "bench", "fuzz"]
SUFFIXES = {".h", ".cpp", ".hpp"}
TRIVIAL = re.compile(
    r"^(?:const\s+)?(?:bool|char|signed char|unsigned char|short|unsigned short|int|unsigned|unsigned int|long|"
    r"unsigned long|long long|unsigned long long|float|double|(?:std::)?u?int\d+_t|(?:std::)?size_t|"
    r"(?:std::)?ptrdiff_t|std::byte|std::chrono::\w+|std::atomic<[^>]*>)$")


def strip_literals(text):
    text = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', '""', text)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])'", "''", text)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*(?:.|\n)*?\*/", "", text)
    return text


def matching_brace(text, open_pos):
    depth = 0
    for i in range(open_pos, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def collect_structs(texts):
    """name -> (has_constructor, [member types]) for every struct in the tree."""
    structs = {}
    enums = set(re.findall(r"\benum\s+(?:class\s+|struct\s+)?(\w+)", "\n".join(texts)))
    for text in texts:
        for m in re.finditer(r"\bstruct\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{", text):
            name = m.group(1)
            body_start = m.end() - 1
            body = text[body_start + 1:matching_brace(text, body_start)]
            # Only the struct's own level: drop nested bodies.
            flat = ""
            depth = 0
            for c in body:
                if c == "{":
                    depth += 1
                    flat += ";" if depth == 1 else ""
                elif c == "}":
                    depth -= 1
                elif depth == 0:
                    flat += c
            has_ctor = re.search(r"(?<![\w~])" + re.escape(name) + r"\s*\(", flat) is not None
            members = []
            for decl in flat.split(";"):
                decl = " ".join(decl.split())
                if not decl or "(" in decl or decl.startswith(("using ", "static ", "friend ", "template", "enum ")):
                    continue
                decl = re.sub(r"^(?:public|private|protected):\s*", "", decl)
                decl = re.sub(r"\s*=.*$", "", decl)
                decl = re.sub(r"\{.*$", "", decl)
                mm = re.match(r"^(.*?)[\s*&]+(\w+)(\[[^\]]*\])?$", decl)
                if mm:
                    members.append(mm.group(1).strip() + ("*" if "*" in decl.split(mm.group(2))[0][-2:] else ""))
            structs.setdefault(name, (has_ctor, members, enums))
    return structs


def needs_destruction(name, structs, seen=None):
    seen = seen or set()
    if name in seen:
        return False
    seen.add(name)
    has_ctor, members, enums = structs[name]
    for t in members:
        t = t.strip()
        if t.endswith("*") or TRIVIAL.match(t) or t in enums or t.split("::")[-1] in enums:
            continue
        short = t.split("::")[-1]
        if short in structs and not structs[short][0] and not needs_destruction(short, structs, seen):
            continue
        return True
    return False


def unsafe_aggregates(structs):
    return {n for n, (ctor, _, _) in structs.items() if not ctor and needs_destruction(n, structs)}


def statement_around(text, pos):
    start = pos
    depth = 0
    while start > 0:
        c = text[start - 1]
        if c == "}" and depth == 0:
            break  # the end of the previous statement or block
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        start -= 1
    end = pos
    depth = 0
    while end < len(text):
        c = text[end]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        end += 1
    return text[start:end]


def strip_bodies(stmt):
    """Drops the bodies of lambdas inside a statement: they are other functions."""
    out = []
    i = 0
    body_start = re.compile(r"(?:\)|>|\bmutable|\bnoexcept)\s*\{")
    while True:
        m = body_start.search(stmt, i)
        if not m:
            out.append(stmt[i:])
            return "".join(out)
        brace = m.end() - 1
        out.append(stmt[i:brace + 1])
        depth = 0
        j = brace
        while j < len(stmt):
            if stmt[j] == "{":
                depth += 1
            elif stmt[j] == "}":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        out.append("}")
        i = j + 1


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    files = []
    for r in ROOTS:
        base = root / r
        if base.exists():
            files += [p for p in sorted(base.rglob("*")) if p.suffix in SUFFIXES and p.is_file()]
    texts = {p: strip_literals(p.read_text(encoding="utf-8", errors="replace")) for p in files}
    unsafe = unsafe_aggregates(collect_structs(list(texts.values())))
    creation = re.compile(r"\b(?:\w+::)*(" + "|".join(sorted(unsafe)) + r")\s*[({]") if unsafe else None
    braced_arg = re.compile(r"[(,]\s*\{")
    # A lambda that captures by value is a closure object initialised member by
    # member, and suffers the same fault; captures by reference are harmless.
    lambda_intro = re.compile(r"(?<![\w\]\)>])\[([^\[\]]*)\]\s*(?:\(|mutable|->|\{)")
    problems = []
    for p, text in texts.items():
        for m in re.finditer(r"\bco_await\b", text):
            stmt = strip_bodies(statement_around(text, m.start()))
            bad = (creation and creation.search(stmt)) or braced_arg.search(stmt)
            if not bad:
                for lm in lambda_intro.finditer(stmt):
                    captures = [c.strip() for c in lm.group(1).split(",") if c.strip()]
                    if any(not (c.startswith("&") or c == "this") for c in captures):
                        bad = lm
                        break
            if bad:
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{p}:{line}: aggregate temporary in a co_await expression: "
                                f"{' '.join(stmt.split())[:160]}")
    for pr in problems:
        print(pr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
