#!/usr/bin/env python3
"""The two passes of scripts/macos-check.sh over one configured macOS build (one architecture).

1. Every file of compile_commands.json with -fsyntax-only: each diagnostic with file and line.
2. Every file compiled to an object, then every undefined symbol that no object defines looked up
   in the .tbd stubs of what kestova links (its link line, plus libSystem and libc++, which the
   clang++ driver adds), following re-exports; libdeflate's symbols against its header, as the
   build links it statically.

Exit status: 0 clean, 1 compile errors or unresolved symbols.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

import yaml

ERROR_RE = re.compile(r"^(?:[^:\n]+:\d+:\d+: )?(?:fatal )?error: ", re.M)


def sh_args(entry):
    """Returns the argument list of a compile_commands.json entry."""
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def without_output(args):
    """Drops -c and -o FILE from a compile command."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c":
            continue
        out.append(a)
    return out


def run(args, cwd):
    """Runs one compiler call; returns (status, its diagnostics)."""
    p = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def compile_all(entries, jobs, make_args):
    """Runs make_args(entry) for every entry, jobs at a time; returns [(entry, status, text)]."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [(e, pool.submit(run, make_args(e), e["directory"])) for e in entries]
        return [(e, *f.result()) for e, f in futures]


# --- .tbd stubs -----------------------------------------------------------------------------

class TbdLoader(getattr(yaml, "CSafeLoader", yaml.SafeLoader)):
    """A YAML loader that reads the !tapi-tbd document tags as plain mappings."""


TbdLoader.add_multi_constructor("!", lambda loader, suffix, node: loader.construct_mapping(node, deep=True))

OBJC_PREFIXES = {
    "objc-classes": ("_OBJC_CLASS_$_", "_OBJC_METACLASS_$_"),
    "objc-eh-types": ("_OBJC_EHTYPE_$_",),
    "objc-ivars": ("_OBJC_IVAR_$_",),
}


def target_matches(targets, arch):
    """True when a tbd target list covers macOS on this architecture."""
    return any(t == f"{arch}-macos" or t == arch for t in targets or [])


def parse_tbd(path):
    """Returns the libraries one stub file describes: [{install, exports(arch), reexports(arch)}]."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    libs = []
    if text.lstrip().startswith("{"):  # tbd v5 (JSON)
        doc = json.loads(text)
        for lib in [doc.get("main_library", {})] + doc.get("libraries", []):
            libs.append(v5_library(lib))
        return libs
    for doc in yaml.load_all(text, Loader=TbdLoader):
        if isinstance(doc, dict):
            libs.append(v4_library(doc))
    return libs


def v4_library(doc):
    """Reads one tbd v3/v4 document."""
    install = doc.get("install-name", "")
    lib_targets = doc.get("targets") or doc.get("archs") or []
    v3 = "archs" in doc

    def exports(arch):
        names = set()
        for section in ("exports", "reexports"):
            for block in doc.get(section) or []:
                if not target_matches(block.get("targets") or block.get("archs") or lib_targets, arch):
                    continue
                for key in ("symbols", "weak-symbols", "thread-local-symbols", "weak-def-symbols"):
                    names.update(block.get(key) or [])
                for key, prefixes in OBJC_PREFIXES.items():
                    for name in block.get(key) or []:
                        # tbd v3 writes a class with a leading underscore, v4 without.
                        name = name[1:] if v3 and key != "objc-ivars" and name.startswith("_") else name
                        names.update(p + name for p in prefixes)
        return names

    def reexports(arch):
        found = []
        for block in doc.get("reexported-libraries") or []:
            if target_matches(block.get("targets") or lib_targets, arch):
                found += block.get("libraries") or []
        for block in doc.get("exports") or []:  # v3
            if target_matches(block.get("archs") or [], arch):
                found += block.get("re-exports") or []
        return found

    return {"install": install, "exports": exports, "reexports": reexports}


def v5_library(lib):
    """Reads one library of a tbd v5 (JSON) file."""
    names = lib.get("install_names") or [{}]
    install = names[0].get("name", "")

    def pick(entries, arch):
        return [e for e in entries or [] if "targets" not in e or any(t.startswith(arch + "-macos") for t in e["targets"])]

    def exports(arch):
        out = set()
        for block in pick(lib.get("exported_symbols"), arch) + pick(lib.get("reexported_symbols"), arch):
            for part in ("data", "text"):
                d = block.get(part) or {}
                out.update(d.get("global") or [])
                out.update(d.get("weak") or [])
                out.update(d.get("thread_local") or [])
                for name in d.get("objc_class") or []:
                    out.update(p + name for p in OBJC_PREFIXES["objc-classes"])
                for name in d.get("objc_eh_type") or []:
                    out.add("_OBJC_EHTYPE_$_" + name)
                for name in d.get("objc_ivar") or []:
                    out.add("_OBJC_IVAR_$_" + name)
        return out

    def reexports(arch):
        return [n for block in pick(lib.get("reexported_libraries"), arch) for n in block.get("names") or []]

    return {"install": install, "exports": exports, "reexports": reexports}


class Sdk:
    """The stubs of one SDK folder, read on demand."""

    def __init__(self, root):
        self.root = root
        self.files = {}

    def libraries(self, path):
        if path not in self.files:
            self.files[path] = parse_tbd(path)
        return self.files[path]

    def stub_for_install_name(self, install):
        """Finds the stub file of a library by its install name, or None."""
        base = os.path.join(self.root, install.lstrip("/"))
        for candidate in (base + ".tbd", re.sub(r"\.dylib$", ".tbd", base)):
            if os.path.isfile(candidate):
                return candidate
        return None

    def exports(self, path, arch, seen=None):
        """Every symbol the stub's main library exports on arch, re-exported libraries included."""
        seen = set() if seen is None else seen
        libs = self.libraries(path)
        if not libs:
            return set()
        by_name = {lib["install"]: lib for lib in libs}
        out = set()
        stack = [libs[0]]
        while stack:
            lib = stack.pop()
            if lib["install"] in seen:
                continue
            seen.add(lib["install"])
            out |= lib["exports"](arch)
            for name in lib["reexports"](arch):
                if name in by_name:
                    stack.append(by_name[name])
                else:
                    other = self.stub_for_install_name(name)
                    if other is not None:
                        out |= self.exports(other, arch, seen)
        return out


def framework_stub(sdk_root, name):
    """The stub file of a framework of the SDK, or None."""
    base = os.path.join(sdk_root, "System/Library/Frameworks", name + ".framework")
    for sub in ("", "Versions/Current/", "Versions/A/", "Versions/C/"):
        path = os.path.join(base, sub + name + ".tbd")
        if os.path.isfile(path):
            return path
    return None


def usr_lib_stub(sdk_root, name):
    """The stub file of usr/lib/lib<name>, or None."""
    lib = os.path.join(sdk_root, "usr/lib")
    if not os.path.isdir(lib):
        return None
    for f in sorted(os.listdir(lib)):
        if re.fullmatch(rf"lib{re.escape(name)}(\.[A-Z0-9]+)?\.tbd", f):
            return os.path.join(lib, f)
    return None


def link_set(link_txt, sdk_root):
    """What kestova links: [(label, stub path or None)], and its static archives."""
    args = shlex.split(open(link_txt).read())
    linked, archives = [], []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-framework":
            linked.append((a + " " + args[i + 1], framework_stub(sdk_root, args[i + 1])))
            i += 1
        elif a.startswith("-l"):
            linked.append((a, usr_lib_stub(sdk_root, a[2:])))
        elif a.endswith(".tbd"):
            # An empty stand-in means the SDK has no stub for this library.
            real = os.path.isfile(a) and os.path.getsize(a) > 0
            linked.append((os.path.basename(a), a if real else None))
        elif a.endswith(".a") and not os.path.basename(a).startswith("libkestova_"):
            archives.append(a)
        i += 1
    # The clang++ driver adds these two to every link.
    linked.append(("-lSystem", usr_lib_stub(sdk_root, "System")))
    linked.append(("-lc++", usr_lib_stub(sdk_root, "c++")))
    return linked, archives


def object_symbols(nm, objects):
    """(defined, undefined) external symbols over all objects."""
    defined, undefined = set(), {}
    for obj in objects:
        out = subprocess.run([nm, "-P", obj], stdout=subprocess.PIPE, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            name, kind = parts[0], parts[1]
            if kind == "U":
                undefined.setdefault(name, obj)
            elif kind.isupper():
                defined.add(name)
    return defined, {k: v for k, v in undefined.items() if k not in defined}


def unlinked_frameworks(sdk, arch, linked_stubs):
    """{symbol: [framework]} over the SDK's frameworks that the build does not link."""
    base = os.path.join(sdk.root, "System/Library/Frameworks")
    index = {}
    for entry in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        name = entry[: -len(".framework")]
        stub = framework_stub(sdk.root, name) if entry.endswith(".framework") else None
        if stub is None or stub in linked_stubs:
            continue
        try:
            exported = sdk.exports(stub, arch)
        except Exception:  # a stub this reader does not understand proves nothing
            continue
        for symbol in exported:
            index.setdefault(symbol, []).append(name + ".framework")
    return index


def check_symbols(args, entries):
    """Checks every undefined symbol against what kestova links; returns the error count."""
    objects = []
    for e in entries:
        a = sh_args(e)
        if "-o" in a:
            objects.append(os.path.join(e["directory"], a[a.index("-o") + 1]))
    defined, undefined = object_symbols(args.nm, objects)
    sdk = Sdk(args.sdk)
    linked, archives = link_set(args.link_txt, args.sdk)
    exports = set()
    missing = [label for label, stub in linked if stub is None]
    for label, stub in linked:
        if stub is not None:
            exports |= sdk.exports(stub, args.arch)
    header_api = set()
    if any(os.path.basename(a) == "libdeflate.a" for a in archives):
        text = open(args.libdeflate_header).read()
        header_api = {"_" + n for n in re.findall(r"\b(libdeflate_\w+)\s*\(", text)}

    errors, unchecked, from_stubs, from_archive = [], [], 0, 0
    skip = {stub for _, stub in linked if stub}
    others = None
    for symbol, obj in sorted(undefined.items()):
        if symbol in exports:
            from_stubs += 1
        elif symbol in header_api:
            from_archive += 1
        else:
            if others is None:
                others = unlinked_frameworks(sdk, args.arch, skip)
            elsewhere = others.get(symbol, [])
            where = os.path.relpath(obj, args.build)
            if elsewhere:
                errors.append(f"{symbol} (used in {where}) is exported by {', '.join(elsewhere)}, "
                              "which the macOS build does not link")
            elif missing:
                unchecked.append(f"{symbol} (used in {where})")
            else:
                errors.append(f"{symbol} (used in {where}) is exported by nothing the macOS build links")
    with open(os.path.join(args.build, "unchecked-symbols.txt"), "w") as f:
        f.write("\n".join(unchecked) + ("\n" if unchecked else ""))
    for e in errors:
        print(f"macos-check: {args.arch}: error: undefined symbol {e}")
    line = (f"macos-check: {args.arch}: {len(undefined)} undefined symbols: {from_stubs} exported by the SDK "
            f"stubs of what kestova links, {from_archive} by libdeflate.a (its header)")
    if missing:
        line += (f", {len(unchecked)} unchecked, as this SDK has no stub for {', '.join(missing)} "
                 f"(listed in {os.path.relpath(os.path.join(args.build, 'unchecked-symbols.txt'))})")
    print(line + f"; {len(errors)} errors")
    return len(errors)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the configured build folder")
    ap.add_argument("--sdk", required=True)
    ap.add_argument("--arch", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--link-txt", required=True)
    ap.add_argument("--libdeflate-header", required=True)
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()

    entries = json.load(open(os.path.join(args.build, "compile_commands.json")))
    # Pass 1: the type-check proper.
    results = compile_all(entries, args.jobs,
                          lambda e: without_output(sh_args(e)) + ["-fsyntax-only", "-fno-color-diagnostics"])
    errors = 0
    for entry, status, text in results:
        if text:
            sys.stdout.write(text)
        n = len(ERROR_RE.findall(text))
        errors += n if n else (1 if status != 0 else 0)
    print(f"macos-check: {args.arch}: {len(entries)} files type-checked, {errors} errors")
    if errors:
        return 1
    # Pass 2: objects, for the symbol check; unoptimised, which only adds references, and fast.
    def object_args(e):
        return [a for a in sh_args(e) if not re.fullmatch(r"-O\w*|-g\w*", a)] + ["-O0", "-g0", "-w",
                                                                                "-fno-color-diagnostics"]

    failed = [(e, t) for e, s, t in compile_all(entries, args.jobs, object_args) if s != 0]
    for e, t in failed:
        sys.stdout.write(t)
    if failed:
        print(f"macos-check: {args.arch}: {len(failed)} files did not compile to objects")
        return 1
    return 1 if check_symbols(args, entries) else 0


if __name__ == "__main__":
    sys.exit(main())
