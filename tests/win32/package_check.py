"""The Windows kit, checked from the Linux side.

Usage:
  package_check.py part PART_DIR BUILD_DIR SOURCE_DIR
      one architecture's part (package/x86 or package/x64 of its build):
      what it holds, the DLL and the tool against the build's own
  package_check.py kit ZIP NUPKG SOURCE_DIR X86_PART X64_PART UNPACK_DIR
      the zip (unpacked into UNPACK_DIR) and the NuGet package: their
      layout, each architecture's files the parts' own, the rest the
      sources' own, the nuspec, each DLL's machine type
Prints one PASS or FAIL line per check; exits non-zero on a failure.
"""
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile
import zlib

# This one reads PE32 and PE32+ files alike.
OBJDUMP = "x86_64-w64-mingw32-objdump"
MACHINES = {"x86": 0x14C, "x64": 0x8664}
PE_MAGIC = {"x86": 0x10B, "x64": 0x20B}  # PE32, PE32+
PART_FILES = ["QuillonWin32.dll", "QuillonWin32.dll.debug", "QuillonWin32.lib", "quillon.exe"]
NUSPEC = "{http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd}"
failed = 0


def check(ok, name, detail=""):
    global failed
    print(("PASS package: " + name) if ok else ("FAIL package: %s: %s" % (name, detail)))
    if not ok:
        failed += 1
    return ok


def objdump(*args):
    return subprocess.run([OBJDUMP, *args], capture_output=True, text=True, check=False).stdout


def sections(path):
    return re.findall(r"^\s*\d+\s+(\S+)\s+[0-9a-f]{8}\s", objdump("-h", path), re.M)


def exports(path):
    """The export table's ordinal and name lines."""
    text = objdump("-p", path)
    start = text.find("[Ordinal/Name Pointer] Table")
    return re.findall(r"^\s*\[\s*\d+\]\s+\S+$", text[start:], re.M) if start >= 0 else []


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pe_kind(data):
    """(machine, optional header magic) of a PE image, or None."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, pe + 4)[0], struct.unpack_from("<H", data, pe + 24)[0]


def arch_of(path):
    kind = pe_kind(read(path))
    return next((a for a, m in MACHINES.items() if kind and kind[0] == m), None)


def definition(path):
    """(name, ordinal) of each export line of a .def, without decorations."""
    rows = re.findall(r"^\s+([A-Za-z]\w*)(?:@\d+)?\s+@(\d+)\s*$", open(path).read(), re.M)
    return [(name, int(ordinal)) for name, ordinal in rows]


def check_part(part, build, source):
    arch = arch_of(os.path.join(build, "QuillonWin32.dll"))
    if not check(arch is not None, "the build's DLL is an x86 or x64 image"):
        return
    label = arch + " part"
    present = sorted(os.listdir(part)) if os.path.isdir(part) else []
    check(present == sorted(PART_FILES), f"the {label} holds the DLL, its debug file, the import library and "
          "quillon.exe", f"holds {present}")
    dll = os.path.join(part, "QuillonWin32.dll")
    debug = os.path.join(part, "QuillonWin32.dll.debug")
    tool = os.path.join(part, "quillon.exe")
    if not all(os.path.exists(p) for p in (dll, debug, tool)):
        return
    for name, path in (("the DLL", dll), ("quillon.exe", tool)):
        kind = pe_kind(read(path))
        check(kind == (MACHINES[arch], PE_MAGIC[arch]), f"{label}: {name} is an {arch} image",
              "machine and magic %s" % (kind and "%#x, %#x" % kind))
    dll_sections = sections(dll)
    check(dll_sections and not [s for s in dll_sections if s.startswith(".debug")] and ".rsrc" in dll_sections,
          f"{label}: the DLL is stripped of its debug information and keeps its version resource",
          " ".join(dll_sections))
    check(".debug_info" in sections(debug), f"{label}: the debug file holds the debug information")
    # The section's bytes from objdump's dump: the address, up to four words
    # of hex in fixed columns after it, then the text.
    link = b""
    for line in objdump("-s", "-j", ".gnu_debuglink", dll).splitlines():
        m = re.match(r"^ ([0-9a-f]+) ", line)
        if m:
            start = len(m.group(0))
            link += bytes.fromhex(line[start:start + 35].replace(" ", ""))
    name = link.partition(b"\0")[0]
    crc = int.from_bytes(link[-4:], "little") if len(link) >= 8 else None
    check(name == b"QuillonWin32.dll.debug" and crc == zlib.crc32(read(debug)),
          f"{label}: the DLL's debug link names the debug file beside it, with its check value",
          "%r, %s" % (name, crc))
    # Windows' own DLLs only; TAPI32 is loaded on the first telephony call.
    dll_imports = sorted(n.lower() for n in re.findall(r"DLL Name: (\S+)", objdump("-p", dll)))
    check(dll_imports == ["kernel32.dll", "msvcrt.dll"], f"{label}: the DLL imports KERNEL32 and msvcrt only",
          " ".join(dll_imports))
    built = exports(os.path.join(build, "QuillonWin32.dll"))
    check(len(built) == 30 and exports(dll) == built,
          f"{label}: the stripped DLL exports the thirty names with their ordinals",
          "%d exports, built %d" % (len(exports(dll)), len(built)))
    # The tool reaches the library through its import library, and needs no
    # runtime DLL beside it: the part's DLL is enough.
    imports = sorted(n.lower() for n in re.findall(r"DLL Name: (\S+)", objdump("-p", tool)))
    check(imports == ["advapi32.dll", "kernel32.dll", "msvcrt.dll", "quillonwin32.dll", "shell32.dll", "user32.dll"],
          f"{label}: quillon.exe imports QuillonWin32.dll and system DLLs only", " ".join(imports))
    check(not [s for s in sections(tool) if s.startswith(".debug")], f"{label}: quillon.exe is stripped",
          " ".join(sections(tool)))
    check(read(os.path.join(part, "QuillonWin32.lib")) == read(os.path.join(build, "QuillonWin32.lib")),
          f"{label}: the import library is the build's")


def file_names_named(text):
    """What a text names as a file of ours: a relative path to a file (one
    with an extension) or a folder (ending in '/'), or a Markdown file."""
    paths = re.findall(r"(?<![\w./\\:-])((?:[\w-]+/)+(?:[\w.-]*\.[A-Za-z]\w*)?)(?![\w/])", text)
    return set(paths) | set(re.findall(r"(?<![\w./\\-])[\w-]+\.md\b", text))


def check_kit(zip_path, nupkg, source, parts, unpack):
    with zipfile.ZipFile(zip_path) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        z.extractall(unpack)
    top = os.path.basename(zip_path)[: -len(".zip")]
    root = os.path.join(unpack, top)
    examples = sorted("examples/" + n for n in os.listdir(os.path.join(source, "examples")) if n.endswith(".c"))
    bindings = sorted("examples/bindings/" + n for n in os.listdir(os.path.join(source, "examples", "bindings")))
    sources = {"QuillonWin32.h": "include/QuillonWin32.h", "QuillonWin32.def": "api/QuillonWin32.def",
               "QuillonWin32-x64.def": "api/QuillonWin32-x64.def", "README-Windows.md": "README-Windows.md",
               "LICENSE": "LICENSE"}
    sources.update({n: n for n in examples + bindings})
    arch_files = [f"{arch}/{f}" for arch in parts for f in PART_FILES]
    expected = sorted(top + "/" + n for n in list(sources) + arch_files)
    check(names == expected, "the zip holds x86/ and x64/ (DLL, debug file, import library, quillon.exe), the "
          "header, both export definitions, README-Windows.md, LICENSE and the examples, in one folder",
          "extra %s, missing %s" % (sorted(set(names) - set(expected)), sorted(set(expected) - set(names))))
    if not os.path.isdir(root):
        return
    differ = [n for n in arch_files if os.path.exists(os.path.join(root, n)) and
              read(os.path.join(root, n)) != read(os.path.join(parts[n.split("/")[0]], n.split("/")[1]))]
    check(not differ, "each architecture's files are its build's part", " ".join(differ))
    for arch in parts:
        dll = os.path.join(root, arch, "QuillonWin32.dll")
        check(os.path.exists(dll) and arch_of(dll) == arch, f"{arch}/QuillonWin32.dll is an {arch} image")
    differ = [n for n, s in sources.items()
              if os.path.exists(os.path.join(root, n)) and read(os.path.join(root, n)) != read(os.path.join(source, s))]
    check(not differ, "the other files are the sources' own", " ".join(differ))
    x86_def, x64_def = (definition(os.path.join(source, "api", n)) for n in ("QuillonWin32.def",
                                                                              "QuillonWin32-x64.def"))
    check(len(x86_def) == 30 and x86_def == x64_def and [o for _, o in x86_def] == list(range(1, 31)),
          "both export definitions list the same thirty names at ordinals 1 to 30", f"{x86_def} / {x64_def}")
    # Every file the kit's texts send a reader to is in the kit (or, for
    # the package's own layout, in the NuGet package).
    with zipfile.ZipFile(nupkg) as z:
        package_files = set(z.namelist())
    kit_files = set(n[len(top) + 1:] for n in names) | package_files
    kit_folders = {f.rsplit("/", 1)[0] for f in kit_files if "/" in f}
    for text_name in ("README-Windows.md", "QuillonWin32.h"):
        path = os.path.join(root, text_name)
        named = file_names_named(open(path, encoding="utf-8").read()) if os.path.exists(path) else set()
        absent = sorted(n for n in named if n not in kit_files and n.rstrip("/") not in kit_folders)
        check(not absent, f"{text_name} names no file the kit does not hold", " ".join(absent))
    check_nupkg(nupkg, root, top)


def check_nupkg(nupkg, root, top):
    version = top.split("-")[1]
    with zipfile.ZipFile(nupkg) as z:
        names = sorted(z.namelist())
        entries = {n: z.read(n) for n in names}
    expected = sorted(["[Content_Types].xml", "_rels/.rels", "QuillonWin32.nuspec",
                       "runtimes/win-x86/native/QuillonWin32.dll", "runtimes/win-x64/native/QuillonWin32.dll",
                       "contentFiles/cs/any/QuillonWin32.cs"])
    check(names == expected, "the NuGet package holds the nuspec, a DLL for each runtime and the C# declarations",
          "%s" % names)
    check(os.path.basename(nupkg) == f"QuillonWin32.{version}.nupkg", "the package is named by its id and version",
          os.path.basename(nupkg))
    try:
        manifest = ET.fromstring(entries.get("QuillonWin32.nuspec", b""))
    except ET.ParseError as error:
        check(False, "the nuspec is XML", str(error))
        return
    meta = manifest.find(NUSPEC + "metadata")
    field = lambda tag: (meta.findtext(NUSPEC + tag) or "").strip() if meta is not None else ""
    check(field("id") == "QuillonWin32", "the nuspec's id is QuillonWin32", field("id"))
    check(field("version") == version, "the nuspec's version is the kit's", f"{field('version')} / {version}")
    description = field("description")
    check(len(description) > 80 and "@" not in description and "x86" in description and "x64" in description,
          "the nuspec has its description, naming both architectures", description)
    files = meta.findall(f"{NUSPEC}contentFiles/{NUSPEC}files") if meta is not None else []
    check([(f.get("include"), f.get("buildAction")) for f in files] == [("cs/any/QuillonWin32.cs", "Compile")],
          "the C# declarations are a source file the project compiles",
          "%s" % [f.attrib for f in files])
    for arch in ("x86", "x64"):
        data = entries.get(f"runtimes/win-{arch}/native/QuillonWin32.dll", b"")
        kind = pe_kind(data)
        check(kind == (MACHINES[arch], PE_MAGIC[arch]), f"runtimes/win-{arch} holds an {arch} DLL",
              "machine and magic %s" % (kind and "%#x, %#x" % kind))
        check(data == read(os.path.join(root, arch, "QuillonWin32.dll")), f"runtimes/win-{arch}'s DLL is the zip's")
    check(entries.get("contentFiles/cs/any/QuillonWin32.cs") ==
          read(os.path.join(root, "examples", "bindings", "QuillonWin32.cs")),
          "the package's C# declarations are the zip's")
    rels = entries.get("_rels/.rels", b"").decode()
    check('Target="/QuillonWin32.nuspec"' in rels, "the package's relationships point at the nuspec", rels)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "part" and len(sys.argv) == 5:
        check_part(*sys.argv[2:5])
    elif mode == "kit" and len(sys.argv) == 8:
        zip_path, nupkg, source, x86, x64, unpack = sys.argv[2:8]
        check_kit(zip_path, nupkg, source, {"x86": x86, "x64": x64}, unpack)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
