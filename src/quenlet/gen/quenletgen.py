#!/usr/bin/env python3
"""quenletgen: writes the C++ codec of one group of binary records.

Usage: quenletgen.py --root DIR --out DIR GROUP

Reads DIR/GROUP.quenlet (GROUP may be "hs/cell_introduce1") and writes
OUT/GROUP.h and OUT/GROUP.cc. Each record becomes a plain struct and a
family of functions (new, free, check, encoded_len, encode, parse,
clear_errors and one set of accessors per field); the steps of every kind of
field are the templates of ext/quenlet/quenlet_wire.h.

Description syntax, one item per line, '#' starts a comment (the comment
block at the top of a file becomes the header's own comment):

  import GROUP                  records of another group may be nested
  const NAME = VALUE            an integer constant in the header
  record NAME ... end           one record; its fields, in wire order:
    u8|u16|u32|u64 F [in SET] [= DEFAULT]   SET: "1, 2, 0xf0..0xf1"
    u8 F[N]                     fixed array of N bytes
    u8|u16 F[COUNT]             array counted by the integer field COUNT
    u8 F[]                      bytes to the end of the input (or up to
                                the fixed-size fields that follow it)
    char F[COUNT]               counted string
    nulterm F                   NUL-terminated string
    marker F                    position in the parsed input
    RECORD F                    nested record (owned)
    RECORD F[COUNT] / F[]       owned records, counted / to the end
    union U[TAG] [length LEN]   alternatives selected by the field TAG;
      SET: FIELD; FIELD ...     with LEN, the body is exactly LEN bytes
      SET: skip                 (skip: nothing stored)
      default: FIELD | skip     unrecognised tags
    end
"""

import argparse
import os
import re
import sys

INT_BITS = {"u8": 8, "u16": 16, "u32": 32, "u64": 64}


class DescriptionError(Exception):
    pass


# ---------------------------------------------------------------- model

class Field:
    """One field. kind is one of: int fixed array rest string nulterm
    marker nested records union."""

    def __init__(self, kind, name, **kw):
        self.kind = kind
        self.name = name
        self.bits = kw.get("bits")          # int, array element width
        self.allowed = kw.get("allowed")    # [(lo, hi)] or None
        self.default = kw.get("default")
        self.size = kw.get("size")          # fixed array length
        self.count = kw.get("count")        # name of the count field
        self.rtype = kw.get("rtype")        # nested record name
        self.tag = kw.get("tag")            # union
        self.length = kw.get("length")
        self.arms = kw.get("arms", [])      # [(set or None, [Field] or None)]


class Record:
    def __init__(self, name):
        self.name = name
        self.fields = []

    def all_fields(self):
        """Fields including union members, in order."""
        for f in self.fields:
            yield f
            for _, members in f.arms:
                for m in members or []:
                    yield m

    def field(self, name):
        for f in self.fields:
            if f.name == name:
                return f
        raise DescriptionError("%s: no field %s" % (self.name, name))


class Group:
    def __init__(self, name):
        self.name = name
        self.comment = []
        self.imports = []
        self.consts = []
        self.records = []


# ---------------------------------------------------------------- parsing

def parse_number(text):
    return int(text, 0)


def parse_set(text):
    ranges = []
    for item in text.split(","):
        item = item.strip()
        if ".." in item:
            lo, hi = item.split("..")
            ranges.append((parse_number(lo), parse_number(hi)))
        else:
            ranges.append((parse_number(item), parse_number(item)))
    return ranges


FIELD_RE = re.compile(r"^(\w+)\s+(\w+)(?:\[(\w*)\])?\s*(.*)$")


def parse_field(text, known):
    m = FIELD_RE.match(text.strip())
    if not m:
        raise DescriptionError("bad field: " + text)
    ftype, name, bracket, rest = m.groups()
    if ftype == "marker":
        return Field("marker", name)
    if ftype == "nulterm":
        return Field("nulterm", name)
    if ftype == "char":
        return Field("string", name, count=bracket)
    if ftype in INT_BITS:
        return parse_int_field(INT_BITS[ftype], name, bracket, rest)
    if ftype in known:
        if bracket is None:
            return Field("nested", name, rtype=ftype)
        return Field("records", name, rtype=ftype, count=bracket or None)
    raise DescriptionError("unknown type %s" % ftype)


def parse_int_field(bits, name, bracket, rest):
    if bracket is not None:
        if bracket == "":
            if bits != 8:
                raise DescriptionError("%s: only bytes run to the end" % name)
            return Field("rest", name, bits=8)
        if bracket.isdigit():
            if bits != 8:
                raise DescriptionError("%s: fixed arrays are bytes" % name)
            return Field("fixed", name, size=int(bracket))
        return Field("array", name, bits=bits, count=bracket)
    m = re.match(r"^(?:in\s+([^=]+?))?\s*(?:=\s*(\S+))?$", rest.strip())
    if not m:
        raise DescriptionError("bad integer field: %s %s" % (name, rest))
    allowed = parse_set(m.group(1)) if m.group(1) else None
    default = parse_number(m.group(2)) if m.group(2) else None
    return Field("int", name, bits=bits, allowed=allowed, default=default)


def parse_union_head(text):
    m = re.match(r"^union\s+(\w+)\[(\w+)\](?:\s+length\s+(\w+))?$", text)
    if not m:
        raise DescriptionError("bad union: " + text)
    return Field("union", m.group(1), tag=m.group(2), length=m.group(3))


def parse_arm(text, known):
    head, _, body = text.partition(":")
    cases = None if head.strip() == "default" else parse_set(head)
    body = body.strip()
    if body == "skip":
        return (cases, None)
    return (cases, [parse_field(part, known) for part in body.split(";")])


def read_lines(path):
    with open(path, encoding="utf-8") as fh:
        return fh.read().splitlines()


def load_group(root, name, known):
    """Parses ROOT/NAME.quenlet; KNOWN maps record names to Records (the
    imported groups' records are added to it first)."""
    group = Group(name)
    lines = read_lines(os.path.join(root, name + ".quenlet"))
    while lines and lines[0].startswith("#"):
        group.comment.append(lines.pop(0)[1:].strip())
    record = union = None
    for raw in lines:
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if union is not None:
            if line == "end":
                record.fields.append(union)
                union = None
            else:
                union.arms.append(parse_arm(line, known))
        elif record is not None:
            if line == "end":
                group.records.append(record)
                known[record.name] = record
                record = None
            elif line.startswith("union "):
                union = parse_union_head(line)
            else:
                record.fields.append(parse_field(line, known))
        elif line.startswith("import "):
            other = line.split()[1]
            group.imports.append(other)
            load_group(root, other, known)
        elif line.startswith("const "):
            m = re.match(r"^const\s+(\w+)\s*=\s*(\S+)$", line)
            group.consts.append((m.group(1), parse_number(m.group(2))))
        elif line.startswith("record "):
            record = Record(line.split()[1])
        else:
            raise DescriptionError("%s: unexpected line: %s" % (name, line))
    if record is not None or union is not None:
        raise DescriptionError("%s: missing end" % name)
    for r in group.records:
        validate(r, known)
    return group


def validate(rec, known):
    names = set()
    for f in rec.all_fields():
        if f.name in names:
            raise DescriptionError("%s: duplicate field %s" % (rec.name, f.name))
        names.add(f.name)
        if f.count:
            counted = rec.field(f.count)
            if counted.kind != "int" or counted.allowed:
                raise DescriptionError("%s: bad count %s" % (rec.name, f.count))
        if f.kind == "records" and not f.count and min_len(known[f.rtype], known) == 0:
            raise DescriptionError("%s: records to the end need a size" % f.name)
    for f in rec.fields:
        if f.kind == "union":
            validate_union(rec, f)


def validate_union(rec, u):
    tag = rec.field(u.tag)
    if tag.kind != "int":
        raise DescriptionError("%s: union tag must be an integer" % u.name)
    if u.length and rec.fields.index(rec.field(u.length)) > rec.fields.index(u):
        raise DescriptionError("%s: length must come first" % u.name)
    for _, members in u.arms:
        for m in members or []:
            if m.kind in ("union", "marker") or m.count:
                raise DescriptionError("%s: unsupported member" % m.name)


def min_len(rec, known):
    """Smallest encoding of REC: bounds the slots reserved for arrays."""
    total = 0
    for f in rec.fields:
        if f.kind == "int":
            total += f.bits // 8
        elif f.kind == "fixed":
            total += f.size
        elif f.kind == "nulterm":
            total += 1
        elif f.kind == "nested":
            total += min_len(known[f.rtype], known)
    return total


# ---------------------------------------------------------------- helpers

def ctype(bits):
    return "uint%d_t" % bits


def cond(expr, bits, ranges):
    """C++ test that EXPR lies in RANGES, without comparisons that the
    type's range makes always true (they would warn)."""
    top = (1 << bits) - 1
    parts = []
    for lo, hi in ranges:
        if lo == hi:
            parts.append("%s == %d" % (expr, lo))
            continue
        bounds = []
        if lo > 0:
            bounds.append("%s >= %d" % (expr, lo))
        if hi < top:
            bounds.append("%s <= %d" % (expr, hi))
        if not bounds:
            return "true"
        parts.append(" && ".join(bounds))
    if len(parts) == 1:
        return parts[0]
    return " || ".join("(%s)" % p if "&&" in p else p for p in parts)


def limit_of(rec, f):
    if not f.count:
        return "quenlet::kNoLimit"
    return str((1 << rec.field(f.count).bits) - 1)


def elem_type(f):
    if f.kind == "string":
        return "char"
    if f.kind == "records":
        return f.rtype + "_t *"
    return ctype(f.bits)


def each(fields, lines_of):
    """The lines LINES_OF gives for each field, in order."""
    return [line for f in fields for line in lines_of(f)]


def indent(lines, n=1):
    return ["  " * n + l if l else l for l in lines]


# ---------------------------------------------------------------- struct

def member_decl(f):
    kind = f.kind
    if kind == "int":
        return ["%s %s;" % (ctype(f.bits), f.name)]
    if kind == "fixed":
        return ["uint8_t %s[%d];" % (f.name, f.size)]
    if kind in ("array", "rest"):
        return ["quenlet_dynarray_t<%s> %s;" % (ctype(f.bits), f.name)]
    if kind == "string":
        return ["quenlet_string_t %s;" % f.name]
    if kind == "nulterm":
        return ["char *%s;  // owned" % f.name]
    if kind == "marker":
        return ["const uint8_t *%s;  // into the parsed input" % f.name]
    if kind == "nested":
        return ["%s_t *%s;  // owned" % (f.rtype, f.name)]
    if kind == "records":
        return ["quenlet_dynarray_t<%s_t *> %s;  // owned elements" % (f.rtype, f.name)]
    out = ["// union %s, selected by %s" % (f.name, f.tag)]
    for _, members in f.arms:
        for m in members or []:
            out += member_decl(m)
    return out


def struct_def(rec):
    lines = ["struct %s_t {" % rec.name]
    for f in rec.fields:
        lines += indent(member_decl(f))
    lines += ["  uint8_t error_flag_;", "};"]
    return lines


# ---------------------------------------------------------------- accessors
# Each returns (declarations, definitions) for one field.

def acc_int(rec, f):
    R, T, t = rec.name, rec.name + "_t", ctype(f.bits)
    decl = ["%s %s_get_%s(const %s *inp);" % (t, R, f.name, T),
            "int %s_set_%s(%s *inp, %s val);" % (R, f.name, T, t)]
    check = []
    if f.allowed:
        check = ["  if (!(%s))" % cond("val", f.bits, f.allowed),
                 "    return quenlet::fail(&inp->error_flag_);"]
    defs = ["%s %s_get_%s(const %s *inp) { return inp->%s; }" % (t, R, f.name, T, f.name),
            "int %s_set_%s(%s *inp, %s val) {" % (R, f.name, T, t)] + check + [
            "  inp->%s = val;" % f.name, "  return 0;", "}"]
    return decl, defs


def acc_fixed(rec, f):
    R, T, F, N = rec.name, rec.name + "_t", f.name, f.size
    decl = ["size_t %s_getlen_%s(const %s *inp);" % (R, F, T),
            "uint8_t %s_get_%s(%s *inp, size_t idx);" % (R, F, T),
            "uint8_t %s_getconst_%s(const %s *inp, size_t idx);" % (R, F, T),
            "int %s_set_%s(%s *inp, size_t idx, uint8_t elt);" % (R, F, T),
            "uint8_t *%s_getarray_%s(%s *inp);" % (R, F, T),
            "const uint8_t *%s_getconstarray_%s(const %s *inp);" % (R, F, T)]
    defs = ["size_t %s_getlen_%s(const %s *) { return %d; }" % (R, F, T, N),
            "uint8_t %s_get_%s(%s *inp, size_t idx) {" % (R, F, T),
            "  vek_assert(idx < %d);" % N, "  return inp->%s[idx];" % F, "}",
            "uint8_t %s_getconst_%s(const %s *inp, size_t idx) {" % (R, F, T),
            "  vek_assert(idx < %d);" % N, "  return inp->%s[idx];" % F, "}",
            "int %s_set_%s(%s *inp, size_t idx, uint8_t elt) {" % (R, F, T),
            "  vek_assert(idx < %d);" % N, "  inp->%s[idx] = elt;" % F,
            "  return 0;", "}",
            "uint8_t *%s_getarray_%s(%s *inp) { return inp->%s; }" % (R, F, T, F),
            "const uint8_t *%s_getconstarray_%s(const %s *inp) {" % (R, F, T),
            "  return inp->%s;" % F, "}"]
    return decl, defs


def acc_dynamic(rec, f):
    """Arrays of bytes, 16-bit integers, characters or owned records."""
    R, T, F, E = rec.name, rec.name + "_t", f.name, elem_type(f)
    is_rec = f.kind == "records"
    CE = "const %s_t *" % f.rtype if is_rec else E      # getconst result
    CA = "const %s_t *const *" % f.rtype if is_rec else "const %s *" % E
    sp = "" if E.endswith("*") else " "
    decl = ["size_t %s_getlen_%s(const %s *inp);" % (R, F, T),
            "%s%s%s_get_%s(%s *inp, size_t idx);" % (E, sp, R, F, T),
            "%s%s%s_getconst_%s(const %s *inp, size_t idx);" % (CE, "" if is_rec else " ", R, F, T),
            "int %s_set_%s(%s *inp, size_t idx, %s%selt);" % (R, F, T, E, sp),
            "int %s_add_%s(%s *inp, %s%selt);" % (R, F, T, E, sp),
            "%s%s*%s_getarray_%s(%s *inp);" % (E, sp, R, F, T),
            "%s%s_getconstarray_%s(const %s *inp);" % (CA, R, F, T),
            "int %s_setlen_%s(%s *inp, size_t newlen);" % (R, F, T)]
    lim = limit_of(rec, f)
    assert_idx = "  vek_assert((idx) < (&inp->%s)->n_);" % F
    defs = ["size_t %s_getlen_%s(const %s *inp) { return inp->%s.n_; }" % (R, F, T, F),
            "%s%s%s_get_%s(%s *inp, size_t idx) {" % (E, sp, R, F, T),
            "  return quenlet::at(inp->%s, idx);" % F, "}",
            "%s%s%s_getconst_%s(const %s *inp, size_t idx) {" % (CE, "" if is_rec else " ", R, F, T),
            "  return quenlet::at(inp->%s, idx);" % F, "}"]
    if is_rec:
        decl.append("int %s_set0_%s(%s *inp, size_t idx, %s%selt);" % (R, F, T, E, sp))
        defs += ["int %s_set_%s(%s *inp, size_t idx, %selt) {" % (R, F, T, E),
                 "  %sold = quenlet::at(inp->%s, idx);" % (E, F),
                 "  if (old && old != elt)", "    %s_free_(old);" % f.rtype,
                 "  return %s_set0_%s(inp, idx, elt);" % (R, F), "}",
                 "int %s_set0_%s(%s *inp, size_t idx, %selt) {" % (R, F, T, E)]
    else:
        defs += ["int %s_set_%s(%s *inp, size_t idx, %s elt) {" % (R, F, T, E)]
    defs += [assert_idx, "  inp->%s.items_[idx] = elt;" % F, "  return 0;", "}",
             "int %s_add_%s(%s *inp, %s%selt) {" % (R, F, T, E, sp),
             "  return quenlet::add(&inp->%s, elt, %s, &inp->error_flag_);" % (F, lim), "}",
             "%s%s*%s_getarray_%s(%s *inp) { return inp->%s.items_; }" % (E, sp, R, F, T, F),
             "%s%s_getconstarray_%s(const %s *inp) {" % (CA, R, F, T),
             "  return inp->%s.items_;" % F, "}",
             "int %s_setlen_%s(%s *inp, size_t newlen) {" % (R, F, T)]
    if f.kind == "string":
        defs.append("  return quenlet::setlen(&inp->%s, newlen, %s, &inp->error_flag_);" % (F, lim))
    else:
        free = "&quenlet::free_elt<%s_t, %s_free_>" % (f.rtype, f.rtype) if is_rec else "nullptr"
        defs += ["  return quenlet::setlen(&inp->%s, newlen, %s, %s," % (F, lim, free),
                 "                         &inp->error_flag_);"]
    defs.append("}")
    if f.kind == "string":
        d2, f2 = acc_string_extra(rec, f)
        decl += d2
        defs += f2
    return decl, defs


def acc_string_extra(rec, f):
    R, T, F = rec.name, rec.name + "_t", f.name
    decl = ["const char *%s_getstr_%s(%s *inp);" % (R, F, T),
            "int %s_setstr0_%s(%s *inp, const char *val, size_t len);" % (R, F, T),
            "int %s_setstr_%s(%s *inp, const char *val);" % (R, F, T)]
    defs = ["const char *%s_getstr_%s(%s *inp) {" % (R, F, T),
            "  return quenlet_string_getstr(&inp->%s);" % F, "}",
            "int %s_setstr0_%s(%s *inp, const char *val, size_t len) {" % (R, F, T),
            "  return quenlet::setstr0(&inp->%s, val, len, %s, &inp->error_flag_);"
            % (F, limit_of(rec, f)), "}",
            "int %s_setstr_%s(%s *inp, const char *val) {" % (R, F, T),
            "  return %s_setstr0_%s(inp, val, strlen(val));" % (R, F), "}"]
    return decl, defs


def acc_nested(rec, f):
    R, T, F, N = rec.name, rec.name + "_t", f.name, f.rtype + "_t"
    decl = ["%s *%s_get_%s(%s *inp);" % (N, R, F, T),
            "const %s *%s_getconst_%s(const %s *inp);" % (N, R, F, T),
            "int %s_set_%s(%s *inp, %s *val);" % (R, F, T, N),
            "int %s_set0_%s(%s *inp, %s *val);" % (R, F, T, N)]
    defs = ["%s *%s_get_%s(%s *inp) { return inp->%s; }" % (N, R, F, T, F),
            "const %s *%s_getconst_%s(const %s *inp) {" % (N, R, F, T),
            "  return inp->%s;" % F, "}",
            "int %s_set_%s(%s *inp, %s *val) {" % (R, F, T, N),
            "  if (inp->%s && inp->%s != val)" % (F, F),
            "    %s_free_(inp->%s);" % (f.rtype, F),
            "  return %s_set0_%s(inp, val);" % (R, F), "}",
            "int %s_set0_%s(%s *inp, %s *val) {" % (R, F, T, N),
            "  inp->%s = val;" % F, "  return 0;", "}"]
    return decl, defs


def acc_nulterm(rec, f):
    R, T, F = rec.name, rec.name + "_t", f.name
    decl = ["const char *%s_get_%s(const %s *inp);" % (R, F, T),
            "// Keeps a copy of VAL (null clears the field)." ,
            "int %s_set_%s(%s *inp, const char *val);" % (R, F, T)]
    defs = ["const char *%s_get_%s(const %s *inp) { return inp->%s; }" % (R, F, T, F),
            "int %s_set_%s(%s *inp, const char *val) {" % (R, F, T),
            "  char *copy = val ? vek_strdup(val) : nullptr;  // VAL may be ours",
            "  vek_str_wipe_and_free(inp->%s);" % F,
            "  inp->%s = copy;" % F, "  return 0;", "}"]
    return decl, defs


def acc_marker(rec, f):
    R, T, F = rec.name, rec.name + "_t", f.name
    return (["const uint8_t *%s_get_%s(const %s *inp);" % (R, F, T)],
            ["const uint8_t *%s_get_%s(const %s *inp) { return inp->%s; }" % (R, F, T, F)])


ACCESSORS = {"int": acc_int, "fixed": acc_fixed, "array": acc_dynamic,
             "rest": acc_dynamic, "string": acc_dynamic, "records": acc_dynamic,
             "nested": acc_nested, "nulterm": acc_nulterm, "marker": acc_marker}


def accessors(rec):
    decl, defs = [], []
    for f in rec.all_fields():
        if f.kind == "union":
            continue
        d, c = ACCESSORS[f.kind](rec, f)
        decl += d
        defs += c
    return decl, defs


# ---------------------------------------------------------------- unions

def union_chain(rec, u, arm_lines, no_arm):
    """if/else chain over the arms of U: ARM_LINES(members) gives an arm's
    body (members None for skip); NO_ARM the body for unknown tags, used
    when there is no default arm (None: nothing)."""
    tag = rec.field(u.tag)
    tests = [(cond("obj->" + u.tag, tag.bits, cases), arm_lines(members))
             for cases, members in u.arms if cases is not None]
    defaults = [members for cases, members in u.arms if cases is None]
    tail = arm_lines(defaults[0]) if defaults else (no_arm or [])
    if not tests:
        return tail
    if not any(body for _, body in tests):
        if not tail:
            return []
        if not defaults:  # only unknown tags need anything
            return (["if (!(%s)) {" % " || ".join("(%s)" % t for t, _ in tests)]
                    + indent(tail) + ["}"])
    out = []
    for i, (test, body) in enumerate(tests):
        out.append(("if (%s) {" if i == 0 else "} else if (%s) {") % test)
        out += indent(body)
    if tail:
        out.append("} else {")
        out += indent(tail)
    out.append("}")
    return out


# ---------------------------------------------------------------- check

def check_field(rec, f):
    k = f.kind
    out = []
    if k == "int" and f.allowed:
        out = ["if (!(%s))" % cond("obj->" + f.name, f.bits, f.allowed),
               "  return \"Integer out of bounds\";"]
    elif k == "nested":
        out = ["if (const char *msg = %s_check(obj->%s))" % (f.rtype, f.name),
               "  return msg;"]
    elif k == "records":
        out = ["if (const char *msg = quenlet::check_records<%s_t>(obj->%s, %s_check))"
               % (f.rtype, f.name, f.rtype), "  return msg;"]
    elif k == "nulterm":
        out = ["if (!obj->%s)" % f.name, "  return \"Missing %s\";" % f.name]
    elif k == "union":
        return union_chain(rec, f, lambda ms: check_fields(rec, ms or []),
                           ["return \"Bad tag for union\";"])
    if f.count:
        out += ["if (obj->%s.n_ != size_t(obj->%s))" % (f.name, f.count),
                "  return \"Length mismatch for %s\";" % f.name]
    return out


def check_fields(rec, fields):
    return each(fields, lambda f: check_field(rec, f))


def gen_check(rec):
    R = rec.name
    return (["const char *%s_check(const %s_t *obj) {" % (R, R),
             "  if (obj == nullptr)", "    return \"Object was NULL\";",
             "  if (obj->error_flag_)",
             "    return \"A set function failed on this object\";"]
            + indent(check_fields(rec, rec.fields)) + ["  return nullptr;", "}"])


# ---------------------------------------------------------------- encoded_len

def len_field(rec, f):
    k = f.kind
    if k == "int":
        return ["result += %d;  // %s" % (f.bits // 8, f.name)]
    if k == "fixed":
        return ["result += %d;  // %s" % (f.size, f.name)]
    if k in ("array", "rest"):
        return ["result += obj->%s.n_ * %d;" % (f.name, f.bits // 8)]
    if k == "string":
        return ["result += obj->%s.n_;" % f.name]
    if k == "nulterm":
        return ["result += strlen(obj->%s) + 1;" % f.name]
    if k == "nested":
        return ["result += size_t(%s_encoded_len(obj->%s));" % (f.rtype, f.name)]
    if k == "records":
        return ["result += quenlet::records_encoded_len<%s_t>(obj->%s, %s_encoded_len);"
                % (f.rtype, f.name, f.rtype)]
    if k == "union":
        return union_chain(rec, f, lambda ms: len_union_arm(rec, f, ms), None)
    return []


def len_union_arm(rec, u, members):
    if members is None:
        return ["result += obj->%s;" % u.length] if keeps_skipped_length(rec, u) else []
    return len_fields(rec, members)


def keeps_skipped_length(rec, u):
    """A skipped body is encoded empty, unless the union's length field
    admits only some sizes: then it is written as zeros of the declared
    length, so that the encoding parses back."""
    return bool(u.length) and bool(rec.field(u.length).allowed)


def len_fields(rec, fields):
    return each(fields, lambda f: len_field(rec, f))


def gen_encoded_len(rec):
    R = rec.name
    return (["ssize_t %s_encoded_len(const %s_t *obj) {" % (R, R),
             "  if (%s_check(obj) != nullptr)" % R, "    return -1;",
             "  size_t result = 0;"]
            + indent(len_fields(rec, rec.fields)) + ["  return ssize_t(result);", "}"])


# ---------------------------------------------------------------- encode

def step(call, ret="r"):
    return ["if ((r = %s) < 0)" % call, "  return %s;" % ret]


def enc_field(rec, f, length_fields):
    k, F = f.kind, f.name
    if k == "int":
        pre = ["uint8_t *%s_at = w.cursor();" % F] if F in length_fields else []
        return pre + step("w.put_uint(obj->%s)" % F)
    if k == "fixed":
        return step("w.put_fixed(obj->%s, %d)" % (F, f.size))
    if k in ("array", "rest"):
        return step("w.put_array(obj->%s)" % F)
    if k == "string":
        return step("w.put_string(obj->%s)" % F)
    if k == "nulterm":
        return step("w.put_nulterm(obj->%s)" % F)
    if k == "nested":
        return step("w.put_record<%s_t>(obj->%s, %s_encode)" % (f.rtype, F, f.rtype))
    if k == "records":
        return step("w.put_records<%s_t>(obj->%s, %s_encode)" % (f.rtype, F, f.rtype))
    if k == "union":
        return enc_union(rec, f, length_fields)
    return []


def enc_union_arm(rec, u, members, length_fields):
    if members is None:
        return (step("w.put_zeros(obj->%s)" % u.length)
                if keeps_skipped_length(rec, u) else [])
    return enc_fields(rec, members, length_fields)


def enc_union(rec, u, length_fields):
    body = union_chain(rec, u, lambda ms: enc_union_arm(rec, u, ms, length_fields),
                       ["vek_assert(0);"])
    if not u.length:
        return body
    length = rec.field(u.length)
    bits = length.bits
    # The body's real size replaces whatever the object's length field
    # says; a size the parser would refuse is not written.
    allowed = [] if not length.allowed else [
        "  if (!(%s))" % cond("union_len", 64, length.allowed), "    return -1;"]
    return (["{", "  size_t union_start = w.written();"] + indent(body)
            + ["  size_t union_len = w.written() - union_start;",
               "  if (union_len > %d)" % ((1 << bits) - 1), "    return -1;"]
            + allowed
            + ["  quenlet::store_be<%s>(%s_at, %s(union_len));"
               % (ctype(bits), u.length, ctype(bits)), "}"])


def enc_fields(rec, fields, length_fields):
    return each(fields, lambda f: enc_field(rec, f, length_fields))


def gen_encode(rec):
    R = rec.name
    length_fields = {f.length for f in rec.fields if f.kind == "union" and f.length}
    body = enc_fields(rec, rec.fields, length_fields)
    uses_r = any("(r = " in l for l in body)
    return (["ssize_t %s_encode(uint8_t *output, size_t avail, const %s_t *obj) {" % (R, R),
             "  if (%s_check(obj) != nullptr)" % R, "    return -1;",
             "  quenlet::writer w(output, avail);"]
            + (["  int r = 0;"] if uses_r else [])
            + indent(body) + ["  return ssize_t(w.written());", "}"])


# ---------------------------------------------------------------- parse

def parse_field_lines(rec, f, cur, ret, known):
    """Steps that parse F from reader CUR; failures return RET ("r" keeps
    the step's own -1/-2, "-1" inside a union of known length)."""
    k, F = f.kind, f.name
    if k == "int":
        out = step("%s.take_uint(&obj->%s)" % (cur, F), ret)
        if f.allowed:
            out += ["if (!(%s))" % cond("obj->" + F, f.bits, f.allowed), "  return -1;"]
        return out
    if k == "fixed":
        return step("%s.take_fixed(obj->%s, %d)" % (cur, F, f.size), ret)
    if k == "array":
        return step("%s.take_array(&obj->%s, obj->%s)" % (cur, F, f.count), ret)
    if k == "rest":
        return step("%s.take_rest(&obj->%s)" % (cur, F), ret)
    if k == "string":
        return step("%s.take_string(&obj->%s, obj->%s, &obj->error_flag_)"
                    % (cur, F, f.count), ret)
    if k == "nulterm":
        return step("%s.take_nulterm(&obj->%s)" % (cur, F), ret)
    if k == "marker":
        return ["obj->%s = %s.ptr();" % (F, cur)]
    if k == "nested":
        return step("%s.take_record<%s_t>(&obj->%s, %s_parse)" % (cur, f.rtype, F, f.rtype), ret)
    if k == "records" and f.count:
        return step("%s.take_records<%s_t>(&obj->%s, obj->%s, %d, %s_parse, %s_free_)"
                    % (cur, f.rtype, F, f.count, min_len(known[f.rtype], known),
                       f.rtype, f.rtype), ret)
    if k == "records":
        return step("%s.take_records_rest<%s_t>(&obj->%s, %s_parse, %s_free_)"
                    % (cur, f.rtype, F, f.rtype, f.rtype), ret)
    return parse_union(rec, f, cur, ret, known)


def parse_union(rec, u, cur, ret, known):
    if not u.length:
        arm = lambda ms: parse_fields(rec, ms or [], cur, ret, known)
        return union_chain(rec, u, arm, ["return -1;"])
    # The selected member must fill exactly the announced length: running
    # past it or stopping short is malformed, not truncated.
    def arm(members):
        if members is None:
            return ["u.advance(u.remaining());"]
        return parse_fields(rec, members, "u", "-1", known)
    L = "obj->" + u.length
    return (["{", "  if (%s.remaining() < size_t(%s))" % (cur, L), "    return -2;",
             "  quenlet::reader u = %s.first(%s);" % (cur, L)]
            + indent(union_chain(rec, u, arm, ["return -1;"]))
            + ["  if (u.remaining() != 0)", "    return -1;",
               "  %s.advance(%s);" % (cur, L), "}"])


def parse_rest_before(f, tail_fields, cur, ret):
    """Bytes to the end of the input except the fixed-size TAIL_FIELDS."""
    if any(t.kind not in ("int", "fixed") for t in tail_fields):
        raise DescriptionError("%s: only fixed-size fields may follow it" % f.name)
    tail = sum(t.bits // 8 if t.kind == "int" else t.size for t in tail_fields)
    return (["if (%s.remaining() < %d)" % (cur, tail), "  return -2;"]
            + step("%s.take_array(&obj->%s, %s.remaining() - %d)"
                   % (cur, f.name, cur, tail), ret))


def parse_fields(rec, fields, cur, ret, known):
    out = []
    for i, f in enumerate(fields):
        if f.kind == "rest" and i + 1 < len(fields):
            out += parse_rest_before(f, fields[i + 1:], cur, ret)
        else:
            out += parse_field_lines(rec, f, cur, ret, known)
    return out


def gen_parse(rec, known):
    R = rec.name
    body = parse_fields(rec, rec.fields, "in", "r", known)
    uses_r = any("(r = " in l for l in body)
    return (["static ssize_t %s_parse_into(%s_t *obj, const uint8_t *input," % (R, R),
             "    size_t len_in) {",
             "  quenlet::reader in(input, len_in);"]
            + (["  int r = 0;"] if uses_r else [])
            + indent(body) + ["  return in.consumed();", "}", "",
                              "ssize_t %s_parse(%s_t **output, const uint8_t *input," % (R, R),
                              "    size_t len_in) {",
                              "  *output = %s_new();" % R,
                              "  ssize_t result = %s_parse_into(*output, input, len_in);" % R,
                              "  if (result < 0)", "    %s_free(*output);" % R,
                              "  return result;", "}"])


# ---------------------------------------------------------------- new, free

def free_field(f):
    k, F = f.kind, f.name
    if k in ("array", "rest", "string"):
        return ["quenlet::wipe(&obj->%s);" % F]
    if k == "records":
        return ["quenlet::free_records<%s_t>(&obj->%s, %s_free_);" % (f.rtype, F, f.rtype)]
    if k == "nested":
        return ["%s_free_(obj->%s);" % (f.rtype, F)]
    if k == "nulterm":
        return ["vek_str_wipe_and_free(obj->%s);" % F]
    return []


def gen_new_free(rec):
    R = rec.name
    defaults = ["  obj->%s = %d;" % (f.name, f.default)
                for f in rec.all_fields() if f.kind == "int" and f.default is not None]
    frees = each(rec.all_fields(), free_field)
    return (["%s_t *%s_new(void) {" % (R, R),
             "  %s_t *obj = vek_new_zero<%s_t>();" % (R, R)] + defaults
            + ["  return obj;", "}", "",
               "void %s_free_(%s_t *obj) {" % (R, R), "  if (obj == nullptr)", "    return;"]
            + indent(frees) + ["  memwipe(obj, 0, sizeof(*obj));", "  vek_free_(obj);", "}", "",
                               "int %s_clear_errors(%s_t *obj) {" % (R, R),
                               "  int was = obj->error_flag_;", "  obj->error_flag_ = 0;",
                               "  return was;", "}"])


def record_decls(rec):
    R, T = rec.name, rec.name + "_t"
    return ["// --- %s" % R,
            "%s *%s_new(void);" % (T, R),
            "void %s_free_(%s *obj);" % (R, T),
            "inline void %s_free(%s *&obj) {" % (R, T),
            "  %s_free_(obj);" % R, "  obj = nullptr;", "}",
            "const char *%s_check(const %s *obj);" % (R, T),
            "ssize_t %s_encoded_len(const %s *obj);" % (R, T),
            "int %s_clear_errors(%s *obj);" % (R, T),
            "ssize_t %s_encode(uint8_t *output, size_t avail, const %s *obj);" % (R, T),
            "ssize_t %s_parse(%s **output, const uint8_t *input, size_t len_in);" % (R, T)]


# ---------------------------------------------------------------- files

HEADER_NOTE = """\
// Generated by quenletgen from {src}; edit the description,
// not this file.
//
// Each record below is a plain struct with: _new (defaults set), _free
// (wipes and releases the record and everything it owns; accepts null),
// _check (null, or the reason it cannot be encoded), _encoded_len,
// _encode (bytes written, -1 when the check fails, -2 when AVAIL is too
// small), _parse (bytes consumed, -1 malformed, -2 truncated; *OUTPUT is
// the new record, or null on failure), _clear_errors, and accessors per
// field. A record owns its arrays, strings and nested records; setting a
// nested record or an array element hands it over. Position markers point
// into the buffer that was parsed. No global state: any thread may use a
// record it owns."""


def gen_header(group):
    out = ["// " + l if l else "//" for l in group.comment]
    if out:
        out.append("//")
    out += HEADER_NOTE.format(src=group.name + ".quenlet").splitlines()
    out += ["#pragma once", "", "#include <sys/types.h>", "", "#include <cstddef>",
            "#include <cstdint>", "", '#include "ext/quenlet/quenlet.h"']
    out += ['#include "quenlet/%s.h"' % imp for imp in group.imports]
    out.append("")
    for name, value in group.consts:
        out.append("inline constexpr int %s = %d;" % (name, value))
    if group.consts:
        out.append("")
    out += ["struct %s_t;" % r.name for r in group.records] + [""]
    for rec in group.records:
        out += struct_def(rec) + [""]
    for rec in group.records:
        out += record_decls(rec) + accessors(rec)[0] + [""]
    return "\n".join(out) + "\n"


def gen_source(group, known):
    out = ["// Generated by quenletgen from %s.quenlet; do not edit." % group.name, "",
           '#include "quenlet/%s.h"' % group.name, "", "#include <cstring>", "",
           '#include "ext/quenlet/quenlet_wire.h"', '#include "lib/err/util_bug.h"',
           '#include "lib/malloc/malloc.h"', ""]
    for rec in group.records:
        out += gen_new_free(rec) + [""] + gen_check(rec) + [""]
        out += gen_encoded_len(rec) + [""] + gen_encode(rec) + [""]
        out += gen_parse(rec, known) + [""] + accessors(rec)[1] + [""]
    return "\n".join(out)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def main(argv):
    ap = argparse.ArgumentParser(description="Generate a record codec group.")
    ap.add_argument("--root", required=True, help="directory of the descriptions")
    ap.add_argument("--out", required=True, help="output directory")
    ap.add_argument("group", help='group name, e.g. "netinfo" or "hs/cell_rendezvous"')
    args = ap.parse_args(argv)
    known = {}
    try:
        group = load_group(args.root, args.group, known)
    except (DescriptionError, OSError, ValueError) as err:
        print("quenletgen: %s: %s" % (args.group, err), file=sys.stderr)
        return 1
    base = os.path.join(args.out, args.group)
    write(base + ".h", gen_header(group))
    write(base + ".cc", gen_source(group, known))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
