#!/usr/bin/env python3
"""Fails when a folder of src/ includes a folder above it.

The folders stand in one order, lowest first; a file may include its own folder and the
ones below. core/ is the foundation: it includes nothing but the standard library.

Usage: check_layers.py SRC_FOLDER
Before it reads the tree it proves itself on two small trees of its own (one sound, one
with a fault of each kind), so a checker that finds nothing cannot pass unnoticed.
"""
import os
import re
import sys
import tempfile

LAYERS = ["core", "platform", "settings", "state", "db", "offsite", "backup", "schedule",
          "update", "frontend", "app"]

QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLED = re.compile(r'^\s*#\s*include\s+<([^>]+)>')


def faults(src):
    found = []
    known = set(LAYERS)
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in known:
            found.append(f"{folder}/: a folder without a place in the layer order")
            continue
        rank = LAYERS.index(folder)
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                file = os.path.join(root, name)
                where = os.path.relpath(file, src)
                with open(file, encoding="utf-8") as text:
                    for number, line in enumerate(text, 1):
                        quoted = QUOTED.match(line)
                        if quoted:
                            target = quoted.group(1).split("/")[0]
                            if target in known and LAYERS.index(target) > rank:
                                found.append(f"{where}:{number}: {folder}/ includes "
                                             f"{quoted.group(1)}, a folder above it")
                            elif "/" in quoted.group(1) and target not in known:
                                found.append(f"{where}:{number}: includes {quoted.group(1)}, "
                                             "outside the layer order")
                            continue
                        angled = ANGLED.match(line)
                        # The standard library's headers have no extension.
                        if angled and folder == "core" and "." in angled.group(1):
                            found.append(f"{where}:{number}: core/ includes "
                                         f"<{angled.group(1)}>, not the standard library")
    return found


def self_check():
    sound = {"core/Text.h": '#include <string>\n',
             "platform/Files.cpp": '#include "core/Text.h"\n#include <unistd.h>\n',
             "app/main.cpp": '#include "platform/Files.h"\n#include "frontend/Session.h"\n'}
    broken = {"core/Text.cpp": '#include "platform/Files.h"\n',
              "core/Clock.cpp": '#include <windows.h>\n',
              "db/Database.cpp": '  #  include "frontend/Session.h"\n',
              "extra/Thing.cpp": '\n'}
    for tree, expected in ((sound, 0), (broken, 4)):
        with tempfile.TemporaryDirectory() as folder:
            for name, content in tree.items():
                os.makedirs(os.path.join(folder, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(folder, name), "w", encoding="utf-8") as out:
                    out.write(content)
            got = faults(folder)
            if len(got) != expected:
                sys.exit(f"the layer check itself is wrong: {expected} faults expected in its "
                         f"own example, found {got}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_layers.py SRC_FOLDER")
    self_check()
    found = faults(sys.argv[1])
    for fault in found:
        print(fault)
    if found:
        print(f"{len(found)} include(s) against the layer order: " + " < ".join(LAYERS))
        return 1
    print("layers: " + " < ".join(LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
