#!/usr/bin/env python3
"""Generates a configuration object's struct and its variable table from one
row file, so that the fields, the table rows and the defaults cannot drift
apart.

Row file: one option per line, "#" starts a comment line. Tokens are split
as by a shell:

    Name TYPE DEFAULT [FLAG...] [field=Identifier]

DEFAULT is "-" for no default, "" for the empty default, or the default
text (quoted when it holds spaces). FLAG is NODUMP, NOLIST, NOSET or
IMMUTABLE. An OBSOLETE row has only its name and type. The field is the
option name unless given; LINELIST_S rows must name the field of their
LINELIST_V row.

Outputs, under --out, written only when their text changed:
  HEADER           the struct: the template with its "@OPTION_FIELDS@" line
                   replaced by one field per live option;
  HEADER_vars.h    the declaration of the table;
  HEADER_vars.cc   the table: one config_var_t row per option, then the end.
"""

import argparse
import os
import re
import shlex
import sys

# Storage of each value type inside the object (None: no field).
STORAGE = {
    "STRING": "char *",
    "FILENAME": "char *",
    "POSINT": "int ",
    "INT": "int ",
    "UINT64": "uint64_t ",
    "INTERVAL": "int ",
    "MSEC_INTERVAL": "int ",
    "MEMUNIT": "uint64_t ",
    "DOUBLE": "double ",
    "BOOL": "int ",
    "AUTOBOOL": "int ",
    "ISOTIME": "time_t ",
    "CSV": "smartlist_t *",
    "CSV_INTERVAL": "int ",
    "LINELIST": "config_line_t *",
    "LINELIST_S": None,  # shares its LINELIST_V row's field
    "LINELIST_V": "config_line_t *",
    "OBSOLETE": None,
    "ROUTERSET": "routerset_t *",
}
# Types that are not built into the configuration manager: their
# definition and the header that declares it.
EXTENDED = {"ROUTERSET": ("ROUTERSET_type_defn",
                          "feature/nodelist/routerset.h")}
FLAGS = {"NODUMP": "CFLG_NODUMP", "NOLIST": "CFLG_NOLIST",
         "NOSET": "CFLG_NOSET", "IMMUTABLE": "CFLG_IMMUTABLE"}
IDENT = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")


class RowError(Exception):
    pass


def split_tokens(text, where):
    """The row's tokens, each with a flag saying whether it was quoted."""
    lexer = shlex.shlex(text, posix=False)
    lexer.whitespace_split = True
    lexer.commenters = ""
    try:
        raw = list(lexer)
    except ValueError as e:
        raise RowError(f"{where}: {e}")
    out = []
    for tok in raw:
        if len(tok) >= 2 and tok[0] == tok[-1] == '"':
            out.append((tok[1:-1].replace('\\"', '"'), True))
        else:
            out.append((tok, False))
    return out


def parse_row(text, where):
    toks = split_tokens(text, where)
    if len(toks) < 2:
        raise RowError(f"{where}: a row needs a name and a type")
    name, typ = toks[0][0], toks[1][0]
    if typ not in STORAGE:
        raise RowError(f"{where}: unknown type {typ}")
    row = {"name": name, "type": typ, "default": None, "flags": [],
           "field": None, "where": where}
    if typ == "OBSOLETE":
        if len(toks) != 2:
            raise RowError(f"{where}: an obsolete row has no other values")
        return row
    if len(toks) < 3:
        raise RowError(f"{where}: {name} needs a default (\"-\" for none)")
    default, quoted = toks[2]
    row["default"] = None if default == "-" and not quoted else default
    for tok, _ in toks[3:]:
        if tok.startswith("field="):
            row["field"] = tok[len("field="):]
        elif tok in FLAGS:
            row["flags"].append(tok)
        else:
            raise RowError(f"{where}: unknown token {tok!r}")
    if row["field"] is None:
        row["field"] = name
    if not IDENT.match(row["field"]) or "__" in row["field"]:
        raise RowError(f"{where}: {row['field']!r} cannot name a field")
    return row


def read_rows(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            rows.append(parse_row(line, f"{path}:{n}"))
    return rows


def check_rows(rows):
    names = {}
    fields = {}
    virtual_fields = set()
    for r in rows:
        key = r["name"].lower()
        if key in names:
            raise RowError(f"{r['where']}: {r['name']} repeats "
                           f"{names[key]['where']}")
        names[key] = r
        if r["type"] == "LINELIST_V":
            virtual_fields.add(r["field"])
        if STORAGE[r["type"]] is None:
            continue
        if r["field"] in fields:
            raise RowError(f"{r['where']}: field {r['field']} is already "
                           f"used at {fields[r['field']]['where']}")
        fields[r["field"]] = r
    for r in rows:
        if r["type"] == "LINELIST_S" and r["field"] not in virtual_fields:
            raise RowError(f"{r['where']}: {r['name']} must share the field "
                           "of a LINELIST_V row")


def c_string(text):
    out = text.replace("\\", "\\\\").replace('"', '\\"')
    return f'"{out}"'


def struct_fields(rows):
    lines = []
    for r in rows:
        storage = STORAGE[r["type"]]
        if storage is None:
            continue
        default = "no default" if r["default"] is None else \
            f"default {c_string(r['default'])}"
        name = "" if r["name"] == r["field"] else f"{r['name']}, "
        lines.append(f"  {storage}{r['field']};  // {name}{r['type']}, "
                     f"{default}")
    return lines


def table_row(r, struct):
    name = c_string(r["name"])
    if r["type"] == "OBSOLETE":
        return f"    config_var_obsolete({name}),"
    offset = f"offsetof({struct}, {r['field']})"
    default = "nullptr" if r["default"] is None else c_string(r["default"])
    flags = " | ".join(FLAGS[f] for f in r["flags"]) or "0"
    if r["type"] in EXTENDED:
        defn = EXTENDED[r["type"]][0]
        return (f"    config_var_row_ext({name}, &{defn},\n"
                f"                       {offset}, {default}, {flags}),")
    return (f"    config_var_row({name}, CONFIG_TYPE_{r['type']},\n"
            f"                   {offset}, {default}, {flags}),")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


MARKER = "  @OPTION_FIELDS@\n"


def struct_header(template, rows, generated):
    if template.count(MARKER) != 1:
        raise RowError("the template needs one indented @OPTION_FIELDS@ line")
    fields = "\n".join(struct_fields(rows)) + "\n"
    return template.replace(MARKER, fields).replace("@GENERATED@", generated)


def table_header(args, rows, generated):
    return (f"// {generated}: the variable table of {args.struct}.\n"
            "#pragma once\n\n"
            "#include \"lib/confmgt/conftypes.h\"\n\n"
            f"// {len(rows)} rows, then the row that ends the table.\n"
            f"extern const config_var_t {args.table}[];\n"
            f"inline constexpr int {args.table}n_rows = {len(rows)};\n")


def table_source(args, rows, generated, vars_h):
    includes = sorted({args.header, vars_h} |
                      {EXTENDED[r["type"]][1] for r in rows
                       if r["type"] in EXTENDED})
    body = [f"// {generated}.", "#include <cstddef>", ""]
    body += [f'#include "{h}"' for h in includes]
    body += ["", f"const config_var_t {args.table}[] = {{"]
    body += [table_row(r, args.struct) for r in rows]
    body += ["    config_var_end(),", "};", ""]
    return "\n".join(body)


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", required=True)
    ap.add_argument("--template", required=True)
    ap.add_argument("--struct", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--header", required=True,
                    help="include path of the struct header, e.g. "
                         "app/config/or_options_st.h")
    ap.add_argument("--out", required=True)
    ap.add_argument("--expect-rows", type=int)
    return ap.parse_args()


def main():
    args = parse_args()
    generated = f"Generated by optiongen.py from {os.path.basename(args.rows)}"
    base = args.header[:-len(".h")] if args.header.endswith(".h") \
        else args.header
    try:
        rows = read_rows(args.rows)
        check_rows(rows)
        if args.expect_rows is not None and len(rows) != args.expect_rows:
            raise RowError(f"{args.rows}: {len(rows)} rows, expected "
                           f"{args.expect_rows}")
        with open(args.template, encoding="utf-8") as f:
            header = struct_header(f.read(), rows, generated)
    except (RowError, OSError) as e:
        print(f"optiongen: {e}", file=sys.stderr)
        return 1
    write_if_changed(os.path.join(args.out, args.header), header)
    write_if_changed(os.path.join(args.out, base + "_vars.h"),
                     table_header(args, rows, generated))
    write_if_changed(os.path.join(args.out, base + "_vars.cc"),
                     table_source(args, rows, generated, base + "_vars.h"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
