"""What the Windows zip holds, checked from the Linux side.

Usage: package_check.py ZIP BUILD_WIN32_DIR SOURCE_DIR UNPACK_DIR
Unpacks the zip into UNPACK_DIR (where run-wine-tests.sh then runs programs
against its DLL) and prints one PASS or FAIL line per check.
"""
import os
import re
import subprocess
import sys
import zipfile
import zlib

OBJDUMP = "i686-w64-mingw32-objdump"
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
    return re.findall(r"^\s*\d+\s+(\S+)\s+[0-9a-f]{8}", objdump("-h", path), re.M)


def exports(path):
    """The export table's ordinal and name lines."""
    text = objdump("-p", path)
    start = text.find("[Ordinal/Name Pointer] Table")
    return re.findall(r"^\s*\[\s*\d+\]\s+\S+$", text[start:], re.M) if start >= 0 else []


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    zip_path, build, source, unpack = sys.argv[1:5]
    with zipfile.ZipFile(zip_path) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        z.extractall(unpack)
    top = os.path.basename(zip_path)[: -len(".zip")]
    root = os.path.join(unpack, top)
    examples = sorted("examples/" + n for n in os.listdir(os.path.join(source, "examples")) if n.endswith(".c"))
    bindings = sorted("examples/bindings/" + n for n in os.listdir(os.path.join(source, "examples", "bindings")))
    shipped = ["QuillonWin32.dll", "QuillonWin32.dll.debug", "QuillonWin32.lib", "QuillonWin32.def",
               "QuillonWin32.h", "README-Windows.md", "quillon.exe"] + examples + bindings
    expected = sorted(top + "/" + n for n in shipped)
    check(names == expected, "the zip holds the DLL, its debug file, the import library, the definition, the header, "
          "README-Windows.md, quillon.exe and the examples, in one folder",
          "extra %s, missing %s" % (sorted(set(names) - set(expected)), sorted(set(expected) - set(names))))

    dll = os.path.join(root, "QuillonWin32.dll")
    debug = os.path.join(root, "QuillonWin32.dll.debug")
    if not (os.path.exists(dll) and os.path.exists(debug)):
        return 1
    dll_sections = sections(dll)
    check(dll_sections and not [s for s in dll_sections if s.startswith(".debug")] and ".rsrc" in dll_sections,
          "the DLL is stripped of its debug information and keeps its version resource", " ".join(dll_sections))
    check(".debug_info" in sections(debug), "the debug file holds the debug information")
    # The section's bytes from objdump's dump: address, up to four words of
    # hex in fixed columns, then the text.
    link = b"".join(bytes.fromhex(line[10:45].replace(" ", ""))
                    for line in objdump("-s", "-j", ".gnu_debuglink", dll).splitlines()
                    if re.match(r"^ [0-9a-f]{8} ", line))
    name = link.partition(b"\0")[0]
    crc = int.from_bytes(link[-4:], "little") if len(link) >= 8 else None
    check(name == b"QuillonWin32.dll.debug" and crc == zlib.crc32(read(debug)),
          "the DLL's debug link names the debug file beside it, with its check value",
          "%r, %s" % (name, crc))
    built = exports(os.path.join(build, "QuillonWin32.dll"))
    check(len(built) == 30 and exports(dll) == built, "the stripped DLL exports the thirty names with their ordinals",
          "%d exports, built %d" % (len(exports(dll)), len(built)))

    # The tool reaches the library through its import library, and needs no
    # runtime DLL beside it: the zip's DLL is enough.
    tool = os.path.join(root, "quillon.exe")
    imports = sorted(n.lower() for n in re.findall(r"DLL Name: (\S+)", objdump("-p", tool)))
    check(imports == ["advapi32.dll", "kernel32.dll", "msvcrt.dll", "quillonwin32.dll", "shell32.dll", "user32.dll"],
          "quillon.exe imports QuillonWin32.dll and system DLLs only", " ".join(imports))
    check(not [s for s in sections(tool) if s.startswith(".debug")], "quillon.exe is stripped",
          " ".join(sections(tool)))

    same = [("QuillonWin32.lib", os.path.join(build, "QuillonWin32.lib")),
            ("QuillonWin32.def", os.path.join(source, "api", "QuillonWin32.def")),
            ("QuillonWin32.h", os.path.join(source, "include", "QuillonWin32.h")),
            ("README-Windows.md", os.path.join(source, "README-Windows.md"))]
    same += [(n, os.path.join(source, n)) for n in examples + bindings]
    differ = [n for n, original in same if read(os.path.join(root, n)) != read(original)]
    check(not differ, "the other files are the build's and the source's own", " ".join(differ))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
