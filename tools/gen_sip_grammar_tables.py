#!/usr/bin/env python3
"""Derives the LALR(1) automata of the SIP grammar readers.

Reads the grammar file (orv/src/sip/orv_sip_grammar.txt; its head explains
the notation) and writes two files into the output folder:

  orv_sip_grammar_tables.h    one namespace per grammar: the enum of its
                              rules and the start state of each start rule
  orv_sip_grammar_tables.cpp  the tables of each grammar (byte classes,
                              shift/reduce actions, rule transitions,
                              productions), as orv_sip_grammar.h declares them

Terminals are single bytes. Bytes that every terminal of a grammar treats
alike share one byte class, so the action rows have one column per class
plus one for the end mark. The automaton is the LR(0) automaton with LALR(1)
lookaheads, propagated to a fixed point; a shift/reduce or reduce/reduce
conflict stops the script with a description, so the tables always describe
a deterministic reader. The output depends only on the grammar file: states
are numbered in breadth-first order from the start states, transitions taken
in rule order and then byte-class order.

Usage: tools/gen_sip_grammar_tables.py GRAMMAR_FILE OUTPUT_FOLDER
"""
import os
import re
import sys

END = 256  # the end mark, as a byte value past the bytes


class GrammarError(Exception):
    pass


# ---------------------------------------------------------------------------
# Reading the grammar file

TOKEN_RE = re.compile(r'\s*(%i"[^"]*"|"[^"]*"|%x[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2})?|[A-Za-z][A-Za-z0-9-]*|[/()=-])')


def tokenize(text, where):
    tokens = []
    pos = 0
    while pos < len(text):
        if text[pos:].strip() == "":
            break
        m = TOKEN_RE.match(text, pos)
        if not m:
            raise GrammarError(f"{where}: cannot read {text[pos:]!r}")
        tokens.append(m.group(1))
        pos = m.end()
    return tokens


def hex_item(token):
    if "-" in token:
        lo, hi = token[2:].split("-")
        return set(range(int(lo, 16), int(hi, 16) + 1))
    return {int(token[2:], 16)}


def read_class(tokens, classes, where):
    result = set()
    remove = False
    for token in tokens:
        if token == "-":
            remove = True
            continue
        if token.startswith('"'):
            items = {ord(c) for c in token[1:-1]}
        elif token.startswith("%x"):
            items = hex_item(token)
        elif token in classes:
            items = classes[token]
        else:
            raise GrammarError(f"{where}: unknown class item {token}")
        result = result - items if remove else result | items
    return frozenset(result)


def case_set(ch):
    if ch.isalpha() and ch.isascii():
        return frozenset({ord(ch.lower()), ord(ch.upper())})
    return frozenset({ord(ch)})


def read_alternatives(tokens, classes, where):
    """Returns a list of alternatives; each a list of ('N', name) or ('T', byte set)."""
    alternatives = [[]]
    i = 0
    while i < len(tokens):
        token = tokens[i]
        if token == "/":
            alternatives.append([])
        elif token == "(":
            group = set()
            i += 1
            while tokens[i] != ")":
                item = tokens[i]
                if item == "/":
                    pass
                elif item.startswith('"'):
                    if len(item) != 3:
                        raise GrammarError(f"{where}: a group takes single bytes, not {item}")
                    group.add(ord(item[1]))
                elif item in classes:
                    group |= classes[item]
                else:
                    raise GrammarError(f"{where}: a group takes classes and bytes, not {item}")
                i += 1
            alternatives[-1].append(("T", frozenset(group)))
        elif token.startswith('%i"'):
            alternatives[-1].extend(("T", case_set(c)) for c in token[3:-1])
        elif token.startswith('"'):
            alternatives[-1].extend(("T", frozenset({ord(c)})) for c in token[1:-1])
        elif token in classes:
            alternatives[-1].append(("T", classes[token]))
        else:
            alternatives[-1].append(("N", token))
        i += 1
    return alternatives


def read_grammar_file(path):
    classes = {}
    blocks = {}  # name -> (ordered rule names, {rule: alternatives})
    grammars = []  # (name, starts, uses)
    current = None
    last_rule = None
    pending = []  # (block, rule, text, where) read once every class is known

    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, 1):
        where = f"{path}:{number}"
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        words = line.split()
        if current is None:
            if words[0] == "class":
                name, eq = words[1], words[2]
                if eq != "=":
                    raise GrammarError(f"{where}: expected '='")
                classes[name] = read_class(tokenize(line.split("=", 1)[1], where), classes, where)
            elif words[0] == "rules":
                current = words[1]
                blocks[current] = ([], {})
            elif words[0] == "grammar":
                current = words[1]
                if words[2] != "start":
                    raise GrammarError(f"{where}: expected 'start'")
                rest = words[3:]
                uses = []
                if "uses" in rest:
                    uses = rest[rest.index("uses") + 1:]
                    rest = rest[:rest.index("uses")]
                grammars.append((current, rest, uses))
                blocks[current] = ([], {})
            else:
                raise GrammarError(f"{where}: expected class, rules or grammar")
            continue
        if line == "end":
            current = None
            last_rule = None
            continue
        if line.startswith("/"):
            if last_rule is None:
                raise GrammarError(f"{where}: continuation without a rule")
            pending[-1] = (pending[-1][0], pending[-1][1], pending[-1][2] + " " + line, pending[-1][3])
            continue
        if "=" not in line:
            raise GrammarError(f"{where}: expected a rule")
        name, body = line.split("=", 1)
        name = name.strip()
        if name in blocks[current][1] or any(p[0] == current and p[1] == name for p in pending):
            raise GrammarError(f"{where}: rule {name} defined twice")
        blocks[current][0].append(name)
        blocks[current][1][name] = None
        pending.append((current, name, body, where))
        last_rule = name
    for block, name, body, where in pending:
        blocks[block][1][name] = read_alternatives(tokenize(body, where), classes, where)
    return blocks, grammars


# ---------------------------------------------------------------------------
# One grammar: its rules, byte classes and automaton


class Grammar:
    def __init__(self, name, starts, uses, blocks):
        self.name = name
        self.starts = starts
        own_order, own_rules = blocks[name]
        definitions = {}
        order = []
        for block in [name] + uses:
            block_order, block_rules = blocks[block]
            for rule in block_order:
                if rule not in definitions:
                    definitions[rule] = block_rules[rule]
                    order.append(rule)
        reachable = set()
        work = list(starts)
        while work:
            rule = work.pop()
            if rule in reachable:
                continue
            if rule not in definitions:
                raise GrammarError(f"grammar {name}: rule {rule} is not defined")
            reachable.add(rule)
            for alternative in definitions[rule]:
                work.extend(s[1] for s in alternative if s[0] == "N")
        self.rules = [r for r in order if r in reachable]
        self.rule_id = {r: i for i, r in enumerate(self.rules)}
        self.make_byte_classes(definitions)
        self.make_productions(definitions)

    def make_byte_classes(self, definitions):
        sets = []
        for rule in self.rules:
            for alternative in definitions[rule]:
                for kind, value in alternative:
                    if kind == "T" and value not in sets:
                        sets.append(value)
        signature_class = {}
        self.byte_class = []
        for byte in range(256):
            signature = tuple(byte in s for s in sets)
            if signature not in signature_class:
                signature_class[signature] = len(signature_class)
            self.byte_class.append(signature_class[signature])
        self.end_class = len(signature_class)
        self.class_count = self.end_class + 1
        self.set_mask = {}
        for s in sets:
            mask = 0
            for byte in s:
                mask |= 1 << self.byte_class[byte]
            self.set_mask[s] = mask

    def make_productions(self, definitions):
        # Symbols: rule ids for rules, ('T', class mask) for terminals. The
        # augmented productions (start rule, then the end mark) come first.
        self.productions = []  # (lhs or -1 - start index, [symbols])
        for index, start in enumerate(self.starts):
            self.productions.append((-1 - index, [self.rule_id[start], ("T", 1 << self.end_class)]))
        self.first_real = len(self.productions)
        for rule in self.rules:
            for alternative in definitions[rule]:
                symbols = []
                for kind, value in alternative:
                    symbols.append(self.rule_id[value] if kind == "N" else ("T", self.set_mask[value]))
                self.productions.append((self.rule_id[rule], symbols))
        self.by_lhs = {r: [] for r in range(len(self.rules))}
        for p, (lhs, _) in enumerate(self.productions):
            if lhs >= 0:
                self.by_lhs[lhs].append(p)
        self.compute_first()

    def compute_first(self):
        self.nullable = [False] * len(self.rules)
        self.first = [0] * len(self.rules)
        changed = True
        while changed:
            changed = False
            for lhs, symbols in self.productions[self.first_real:]:
                first, nullable = self.first_of(symbols)
                if first & ~self.first[lhs]:
                    self.first[lhs] |= first
                    changed = True
                if nullable and not self.nullable[lhs]:
                    self.nullable[lhs] = True
                    changed = True

    def first_of(self, symbols):
        mask = 0
        for symbol in symbols:
            if isinstance(symbol, tuple):
                return mask | symbol[1], False
            mask |= self.first[symbol]
            if not self.nullable[symbol]:
                return mask, False
        return mask, True

    def closure(self, kernel):
        items = list(kernel)
        seen = set(kernel)
        i = 0
        while i < len(items):
            p, d = items[i]
            symbols = self.productions[p][1]
            if d < len(symbols) and not isinstance(symbols[d], tuple):
                for q in self.by_lhs[symbols[d]]:
                    if (q, 0) not in seen:
                        seen.add((q, 0))
                        items.append((q, 0))
            i += 1
        return items

    def build_automaton(self):
        kernels = []
        state_of = {}
        for index in range(len(self.starts)):
            kernel = ((index, 0),)
            state_of[kernel] = len(kernels)
            kernels.append(kernel)
        self.items = []
        self.rule_moves = []  # per state: {rule: target}
        self.class_moves = []  # per state: {class: target}
        s = 0
        while s < len(kernels):
            items = self.closure(kernels[s])
            self.items.append(items)
            by_rule = {}
            by_class = {}
            for p, d in items:
                symbols = self.productions[p][1]
                if d == len(symbols):
                    continue
                symbol = symbols[d]
                if isinstance(symbol, tuple):
                    if p < self.first_real:
                        continue  # the end mark after a start rule: accept
                    mask = symbol[1]
                    for c in range(self.class_count):
                        if mask >> c & 1:
                            by_class.setdefault(c, []).append((p, d + 1))
                else:
                    by_rule.setdefault(symbol, []).append((p, d + 1))
            moves = []
            for table, key_order in ((by_rule, sorted(by_rule)), (by_class, sorted(by_class))):
                targets = {}
                for key in key_order:
                    kernel = tuple(sorted(table[key]))
                    if kernel not in state_of:
                        state_of[kernel] = len(kernels)
                        kernels.append(kernel)
                    targets[key] = state_of[kernel]
                moves.append(targets)
            assert all(t >= len(self.starts) for t in moves[0].values())
            self.rule_moves.append(moves[0])
            self.class_moves.append(moves[1])
            s += 1
        self.state_count = len(kernels)
        self.compute_lookaheads()
        self.make_actions()

    def compute_lookaheads(self):
        la = [{item: 0 for item in items} for items in self.items]
        changed = True
        while changed:
            changed = False
            for s, items in enumerate(self.items):
                lookahead = la[s]
                inner = True
                while inner:
                    inner = False
                    for p, d in items:
                        symbols = self.productions[p][1]
                        if d < len(symbols) and not isinstance(symbols[d], tuple):
                            first, nullable = self.first_of(symbols[d + 1:])
                            if nullable:
                                first |= lookahead[(p, d)]
                            for q in self.by_lhs[symbols[d]]:
                                if first & ~lookahead[(q, 0)]:
                                    lookahead[(q, 0)] |= first
                                    inner = True
                                    changed = True
                for (p, d), mask in lookahead.items():
                    symbols = self.productions[p][1]
                    if d == len(symbols) or mask == 0:
                        continue
                    symbol = symbols[d]
                    if isinstance(symbol, tuple):
                        targets = {self.class_moves[s][c] for c in self.class_moves[s] if symbol[1] >> c & 1}
                    else:
                        targets = {self.rule_moves[s][symbol]}
                    for t in targets:
                        if mask & ~la[t][(p, d + 1)]:
                            la[t][(p, d + 1)] |= mask
                            changed = True
        self.lookaheads = la

    def describe(self, p):
        lhs, symbols = self.productions[p]
        name = self.rules[lhs] if lhs >= 0 else f"<start {self.starts[-1 - lhs]}>"
        parts = [self.rules[s] if not isinstance(s, tuple) else f"[classes {s[1]:#x}]" for s in symbols]
        return f"{name} = " + (" ".join(parts) or '""')

    def make_actions(self):
        self.actions = []
        for s in range(self.state_count):
            row = [0] * self.class_count
            for c, target in self.class_moves[s].items():
                row[c] = target + 1
            for p, d in self.items[s]:
                symbols = self.productions[p][1]
                if p < self.first_real and d == 1:
                    row[self.end_class] = ACCEPT
                    continue
                if d != len(symbols):
                    continue
                mask = self.lookaheads[s][(p, d)]
                for c in range(self.class_count):
                    if not mask >> c & 1:
                        continue
                    action = -(p - self.first_real) - 1
                    if row[c] != 0 and row[c] != action:
                        other = "shift" if row[c] > 0 else self.describe(-row[c] - 1 + self.first_real)
                        raise GrammarError(f"grammar {self.name}: conflict in state {s} on byte class {c}: "
                                           f"reduce {self.describe(p)} against {other}")
                    row[c] = action
            self.actions.append(row)


ACCEPT = 0x7FFF


# ---------------------------------------------------------------------------
# Writing the C++ files

def cxx_name(name):
    return name.replace("-", "_").lower()


def write_rows(out, values, per_line):
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")


def generate(grammars, source_name):
    banner = f"// Generated by tools/gen_sip_grammar_tables.py from {source_name}; do not edit.\n"
    header = [banner.rstrip("\n"),
              "// The rules and start states of the SIP grammar readers (orv_sip_grammar.h).",
              "#pragma once", "", '#include "orv_types.h"', "",
              "namespace orv::network::sip::grammar {", "", "struct tables;", ""]
    source = [banner.rstrip("\n"), "// The automata of the SIP grammar readers: LALR(1) from the grammar file.",
              '#include "orv_sip_grammar_tables.h"', "", '#include "orv_sip_grammar.h"', "",
              "namespace orv::network::sip::grammar {"]
    for g in grammars:
        ns = cxx_name(g.name)
        if g.state_count >= ACCEPT - 1 or len(g.rules) > 0xFFFF:
            raise GrammarError(f"grammar {g.name}: too large for 16-bit tables")
        header.append(f"// {g.name}: {len(g.rules)} rules, {g.state_count} states, "
                      f"{g.class_count} byte classes (end mark included).")
        header.append(f"namespace {ns} {{")
        header.append("")
        header.append("enum class rule : u32 {")
        for r in g.rules:
            header.append(f"  {cxx_name(r)},")
        header.append("};")
        header.append(f"inline constexpr u32 rule_count = {len(g.rules)};")
        for index, start in enumerate(g.starts):
            header.append(f"// The state in which a reader of {start} starts.")
            header.append(f"inline constexpr u32 {cxx_name(start)}_start = {index};")
        header.append(f"extern const grammar::tables tables;")
        header.append("")
        header.append(f"}}  // namespace {ns}")
        header.append("")

        source.append("")
        source.append(f"namespace {ns} {{")
        source.append("namespace {")
        source.append("")
        source.append("constexpr u8 kByteClasses[256] = {")
        write_rows(source, g.byte_class, 32)
        source.append("};")
        source.append("")
        source.append(f"// {g.state_count} rows of {g.class_count}: 0 error, > 0 shift to state v - 1,")
        source.append(f"// < 0 reduce production -v - 1, {ACCEPT} accept.")
        source.append(f"constexpr i16 kActions[{g.state_count * g.class_count}] = {{")
        for row in g.actions:
            source.append("    " + ", ".join(str(v) for v in row) + ",")
        source.append("};")
        source.append("")
        source.append(f"// {g.state_count} rows of {len(g.rules)}: the state reached through a rule, 0 for none")
        source.append("// (a start state is never reached through a rule).")
        source.append(f"constexpr u16 kGotos[{g.state_count * len(g.rules)}] = {{")
        for s in range(g.state_count):
            row = [g.rule_moves[s].get(r, 0) for r in range(len(g.rules))]
            source.append("    " + ", ".join(str(v) for v in row) + ",")
        source.append("};")
        source.append("")
        source.append("constexpr production kProductions[] = {")
        for p in range(g.first_real, len(g.productions)):
            lhs, symbols = g.productions[p]
            children = sum(1 for s in symbols if not isinstance(s, tuple))
            source.append(f"    {{{lhs}, {len(symbols)}, {children}}},  // {g.describe(p)}")
        source.append("};")
        source.append("")
        source.append("constexpr const char* kRuleNames[] = {")
        for r in g.rules:
            source.append(f'    "{r}",')
        source.append("};")
        source.append("")
        source.append("}  // namespace")
        source.append("")
        source.append(f"const grammar::tables tables = {{kByteClasses, {g.end_class}, {g.class_count}, "
                      f"{len(g.rules)}, kActions, kGotos, kProductions, kRuleNames}};")
        source.append("")
        source.append(f"}}  // namespace {ns}")
    header.append("}  // namespace orv::network::sip::grammar")
    source.append("")
    source.append("}  // namespace orv::network::sip::grammar")
    return "\n".join(header) + "\n", "\n".join(source) + "\n"


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    grammar_file, output = argv[1], argv[2]
    try:
        blocks, declared = read_grammar_file(grammar_file)
        grammars = []
        for name, starts, uses in declared:
            g = Grammar(name, starts, uses, blocks)
            g.build_automaton()
            grammars.append(g)
    except GrammarError as e:
        sys.stderr.write(f"gen_sip_grammar_tables: {e}\n")
        return 1
    header, source = generate(grammars, os.path.basename(grammar_file))
    with open(os.path.join(output, "orv_sip_grammar_tables.h"), "w", encoding="utf-8", newline="\n") as f:
        f.write(header)
    with open(os.path.join(output, "orv_sip_grammar_tables.cpp"), "w", encoding="utf-8", newline="\n") as f:
        f.write(source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
