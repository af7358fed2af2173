#!/usr/bin/env python3
"""Runs one compile and fails it when it opened a header of the project that its target's layer may
not use (cmake/Layers.cmake): the dependency file the compiler writes lists every file the compile
really read, however its include was spelled, so a relative path or a header of a new extension is
caught as well as one spelled from the project's root.

    check_includes.py --source-dir=S --binary-dir=B --layer=L --may=a,b --layers=x,y -- compiler args...

Files in the build tree (generated sources) and outside the source tree (the system's, the
libraries') are not looked at. On a refusal the object is removed, so that the next build tries
again, and the status is 1; a compile that fails keeps its own status.
"""
import os
import subprocess
import sys


def option(args, name):
    for a in args:
        if a.startswith(name + "="):
            return a[len(name) + 1:]
    sys.exit(f"check_includes.py: {name} is missing")


def argument_after(command, flag, joined=False):
    """The value of a compiler flag given as `-MF path` (or `-MFpath` when joined); None when absent."""
    for i, a in enumerate(command):
        if a == flag and i + 1 < len(command):
            return command[i + 1]
        if joined and a.startswith(flag) and len(a) > len(flag):
            return a[len(flag):]
    return None


def dependencies(text):
    """The prerequisites of a make-style dependency file (targets and phony rules dropped)."""
    text = text.replace("\\\r\n", " ").replace("\\\n", " ")
    words, word, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in " #":
            word += text[i + 1]
            i += 2
            continue
        if c in " \t\r\n":
            if word:
                words.append(word)
            word = ""
        else:
            word += c
        i += 1
    if word:
        words.append(word)
    return [w for w in words if not w.endswith(":")]


def layer_of(relative, layers):
    best = ""
    for folder in layers:
        if (relative + "/").startswith(folder + "/") and len(folder) > len(best):
            best = folder
    return best


def main():
    try:
        split = sys.argv.index("--")
    except ValueError:
        sys.exit("check_includes.py: no compiler command after --")
    ours, command = sys.argv[1:split], sys.argv[split + 1:]
    source_dir = os.path.realpath(option(ours, "--source-dir"))
    binary_dir = os.path.realpath(option(ours, "--binary-dir"))
    layer = option(ours, "--layer")
    may = [m for m in option(ours, "--may").split(",") if m]
    layers = [f for f in option(ours, "--layers").split(",") if f]

    depfile = argument_after(command, "-MF", joined=True)
    if depfile is None:
        # Not a compile that writes one (the build always asks for it with GCC and Clang): have it.
        obj = argument_after(command, "-o")
        if obj is None or "-c" not in command:
            return subprocess.call(command)
        depfile = obj + ".layers.d"
        command = command + ["-MD", "-MF", depfile]
    status = subprocess.call(command)
    if status != 0:
        return status

    try:
        with open(depfile, encoding="utf-8", errors="surrogateescape") as f:
            deps = dependencies(f.read())
    except OSError as e:
        print(f"check_includes.py: cannot read the compile's dependency file {depfile}: {e}",
              file=sys.stderr)
        return 1
    source = argument_after(command, "-c") or "?"
    refused = []
    for dep in deps:
        path = os.path.realpath(dep)
        if path == binary_dir or path.startswith(binary_dir + os.sep):
            continue  # generated
        if not path.startswith(source_dir + os.sep):
            continue  # the system's or a library's
        relative = os.path.relpath(path, source_dir).replace(os.sep, "/")
        to = layer_of(relative, layers)
        if to == layer or to in may or relative in may:
            continue
        if to:
            why = f"{layer}/ may not use {to}/"
        else:
            why = f"{layer}/ may use only the layers' folders, and {relative} is in none"
        refused.append(f"  {relative}: {why}")
    if not refused:
        return 0
    print(f"error: {os.path.relpath(os.path.realpath(source), source_dir)} (layer {layer}/) "
          f"includes against the layering (cmake/Layers.cmake says which folder may use which; "
          f"{layer}/ may use {', '.join(may) if may else 'nothing else'}):", file=sys.stderr)
    print("\n".join(dict.fromkeys(refused)), file=sys.stderr)
    obj = argument_after(command, "-o")
    for made in (obj, depfile):
        if made:
            try:
                os.remove(made)
            except OSError:
                pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
