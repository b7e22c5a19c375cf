#!/usr/bin/env python3
"""Fails when a file of the library layers (src/lib, src/ext, and the
library modules that live under src/core) includes a header of the daemon
layer (core/, feature/ or app/), other than its own module's.

Usage: check_layering.py SRC_DIR   checks that tree; exit 1 on a violation
       check_layering.py --self-test
"""
import pathlib
import re
import sys
import tempfile

LOWER_LAYERS = ("lib", "ext")
# Modules of src/core that use src/lib only and build as libraries below
# the daemon layer (src/CMakeLists.txt: library_modules_in_core).
LIBRARY_MODULES_IN_CORE = ("core/or/versions",)
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:core|feature|app)/[^">]+)[">]')
SOURCE_SUFFIXES = {".h", ".c", ".cc", ".in", ".inc"}


def violations(src_dir):
    """(file, line number, included header) for every upward include."""
    found = []
    root = pathlib.Path(src_dir)
    for layer in LOWER_LAYERS + LIBRARY_MODULES_IN_CORE:
        own = layer + "/" if layer in LIBRARY_MODULES_IN_CORE else None
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if match and not (own and match.group(1).startswith(own)):
                    found.append((path.relative_to(root), number,
                                  match.group(1)))
    return found


def self_test():
    """The check must catch each upward form and pass clean files."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        files = {
            "lib/a/clean.cc": '#include "lib/b/b.h"\n#include <cstdio>\n',
            "lib/a/up.h": '#pragma once\n#include "core/or/channel/channel.h"\n',
            "ext/x/up.c": '#  include <feature/relay/router.h>\n',
            "lib/a/up.cc": 'int x;\n#include "app/config/config.h"\n',
            "core/or/fine.cc": '#include "feature/relay/router.h"\n',
            "core/or/proto_user.cc": '#include "core/proto/var_cell.h"\n',
            "lib/a/proto_user.cc": '#include "core/proto/var_cell.h"\n',
            "core/proto/daemon.cc": '#include "core/mainloop/connection.h"\n',
            "core/or/versions/own.cc":
                '#include "core/or/versions/protover.h"\n'
                '#include "lib/log/log.h"\n',
            "core/or/versions/up.cc": 'int y;\n#include "core/or/or_sys.h"\n',
        }
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        got = {(str(f), n) for f, n, _ in violations(root)}
        want = {("core/or/versions/up.cc", 2), ("ext/x/up.c", 1),
                ("lib/a/proto_user.cc", 1), ("lib/a/up.cc", 2),
                ("lib/a/up.h", 2)}
        if got != want:
            print(f"self-test: found {sorted(got)}, expected {sorted(want)}")
            return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = violations(argv[1])
    for path, number, header in found:
        print(f"{path}:{number}: includes daemon-layer header {header}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
