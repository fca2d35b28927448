"""The declarations for other languages against the library's export list,
and README-Windows.md against the declaration files it quotes.

Usage: check_bindings.py SOURCE_DIR [--write]
       check_bindings.py --constants HEADER OUT   (writes "NAME VALUE" lines)
Every file in examples/bindings must declare exactly the thirty exports of
api/QuillonWin32.def, each with the number of 32-bit arguments its decorated
name gives (Name@n: n / 4), in the standard calling convention, and name
every constant of include/QuillonWin32.h with its value. Every block
of README-Windows.md headed "<!-- quoted from PATH -->" must be that file
whole; --write puts the files into the README instead of checking.
"""
import os
import re
import runpy
import sys

failed = 0


def check(ok, name, detail=""):
    global failed
    print(("PASS bindings: " + name) if ok else ("FAIL bindings: %s: %s" % (name, detail)))
    if not ok:
        failed += 1
    return ok


def count_list(text, separator=","):
    text = text.strip()
    return 0 if not text else len(text.split(separator))


def exports_of_def(path):
    text = open(path).read()
    return {name: int(size) // 4 for name, size in re.findall(r"^\s+(\w+)@(\d+)\s+@\d+\s*$", text, re.M)}


def csharp(text):
    found = re.findall(r"public static extern int (\w+)\(([^)]*)\);", text)
    conventions = len(re.findall(r"\[DllImport\(Library, CallingConvention = Convention\b", text))
    return {name: count_list(args) for name, args in found}, conventions == len(found)


def pascal(text):
    found = re.findall(r"function (\w+)(?:\(([^)]*)\))?\s*:\s*LongInt;\s*stdcall;\s*external QuillonLib;", text)
    declared = len(re.findall(r"^function ", text, re.M))
    counts = {}
    for name, params in found:
        groups = [g for g in params.split(";") if g.strip()]
        counts[name] = sum(count_list(g.split(":")[0]) for g in groups)
    return counts, declared == len(found)


def basic(text):
    """The declarations for VBA7 (PtrSafe) and for VB6 and older VBA: the
    two must be the same but for PtrSafe."""
    joined = re.sub(r" _\n\s*", " ", text)
    branches = re.match(r"(.*?)^#If VBA7 Then$(.*?)^#Else$(.*?)^#End If$(.*)", joined, re.S | re.M)
    if not branches:
        return {}, False
    outside = branches.group(1) + branches.group(4)
    declare = r'^\s*Public Declare %sFunction (\w+) Lib "QuillonWin32\.dll" \(([^)]*)\) As Long$'
    vba7 = re.findall(declare % "PtrSafe ", branches.group(2), re.M)
    older = re.findall(declare % "", branches.group(3), re.M)
    whole = (len(vba7) == len(re.findall(r"Declare ", branches.group(2))) and
             len(older) == len(re.findall(r"Declare ", branches.group(3))) and "Declare " not in outside)
    return {name: count_list(args) for name, args in vba7}, whole and vba7 == older


def python(path):
    exports = runpy.run_path(path, run_name="bindings_under_check")["EXPORTS"]
    # load() picks WinDLL on Windows and CDLL elsewhere; the table is the declaration.
    return {name: len(args) for name, args in exports.items()}, "ctypes.WinDLL(" in open(path).read()


def header_constants(path):
    """The enumerators of the C header, each with its value; every one has
    its value written out."""
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    constants = {}
    for body in re.findall(r"\benum\s+\w+\s*\{([^}]*)\}", text):
        for item in filter(None, (i.strip() for i in body.split(","))):
            name, value = re.fullmatch(r"(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)", item).groups()
            constants[name] = int(value, 0)
    return constants


def number(text):
    """A constant's value as the language writes it: 16, 0x10, $10, &H10."""
    text = text.strip()
    for prefix in ("0x", "$", "&H"):
        if text.startswith(prefix):
            return int(text[len(prefix):], 16)
    return int(text)


CONSTANTS = {
    ".cs": r"^\s*public const int (\w+) = (\S+);",
    ".pas": r"^  (\w+) = (\$?[0-9A-Fa-f]+);",
    ".bas": r"^Public Const (\w+) As Long = (&H[0-9A-Fa-f]+|\d+)$",
    ".py": r"^([A-Z]\w*) = (0x[0-9A-Fa-f]+|\d+)$",
}


def constants_of(path):
    """The named numbers a declaration file defines."""
    found = re.findall(CONSTANTS[os.path.splitext(path)[1]], open(path).read(), re.M)
    return {name: number(value) for name, value in found}


QUOTE = re.compile(r"(<!-- quoted from (\S+) -->\n```\w+\n)(.*?)(^```$)", re.S | re.M)


def main():
    if sys.argv[1] == "--constants":
        with open(sys.argv[3], "w") as f:
            f.writelines("%s %d\n" % item for item in header_constants(sys.argv[2]).items())
        return 0
    source = sys.argv[1]
    write = "--write" in sys.argv[2:]
    bindings = os.path.join(source, "examples", "bindings")
    readme_path = os.path.join(source, "README-Windows.md")
    readme = open(readme_path).read()
    if write:
        readme = QUOTE.sub(lambda m: m.group(1) + open(os.path.join(source, m.group(2))).read() + m.group(4), readme)
        with open(readme_path, "w") as f:
            f.write(readme)
        return 0

    header = header_constants(os.path.join(source, "include", "QuillonWin32.h"))
    check(len(header) > 50 and header.get("XferStatusReady") == 255 and header.get("ModemStatusRlsd") == 0x80,
          "the header's named constants are read", "%d: %s" % (len(header), sorted(header)))
    expected = exports_of_def(os.path.join(source, "api", "QuillonWin32.def"))
    check(len(expected) == 30, "the definition lists thirty exports", str(len(expected)))
    readers = {".cs": csharp, ".pas": pascal, ".bas": basic}
    files = sorted(os.listdir(bindings))
    for name in files:
        path = os.path.join(bindings, name)
        extension = os.path.splitext(name)[1]
        if extension == ".py":
            declared, convention = python(path)
        else:
            declared, convention = readers[extension](open(path).read())
        wrong = sorted(n for n in expected if declared.get(n) != expected[n])
        extra = sorted(set(declared) - set(expected))
        check(not wrong and not extra, name + " declares every export with its argument count",
              "wrong or missing %s (%s), extra %s" % (wrong, [declared.get(n) for n in wrong], extra))
        twin = " and a PtrSafe twin for VBA7" if extension == ".bas" else ""
        check(convention, name + " gives every export the standard calling convention on Windows" + twin)
        constants = constants_of(path)
        wrong = sorted(n for n in header if constants.get(n) != header[n])
        extra = sorted(set(constants) - set(header))
        check(not wrong and not extra, name + " names every constant of the header with its value",
              "wrong or missing %s, extra %s" % (wrong, extra))

    quoted = {path: text for _, path, text, _ in QUOTE.findall(readme)}
    expected_quotes = {"examples/bindings/" + n for n in files}
    check(set(quoted) == expected_quotes, "README-Windows.md quotes every declaration file",
          "quotes %s" % sorted(quoted))
    for path, text in sorted(quoted.items()):
        full = os.path.join(source, path)
        same = os.path.exists(full) and open(full).read() == text
        check(same, "README-Windows.md quotes %s as it is" % path,
              "the quote differs (tests/bindings/check_bindings.py SOURCE_DIR --write refreshes it)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
