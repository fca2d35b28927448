"""The C a Windows developer copies from the kit compiles as written: every
```c block of README-Windows.md and every example program in examples/, each
as a file of its own, with the i686 and the x86_64 mingw-w64 compiler, against
include/QuillonWin32.h, warnings as errors.

Usage: compile_c_snippets.py SOURCE_DIR COMPILER...
Prints one PASS or FAIL line per piece and compiler.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

FLAGS = ["-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror", "-c", "-o", os.devnull]
BLOCK = re.compile(r"^```c\n(.*?)^```$", re.S | re.M)


def main():
    source, compilers = sys.argv[1], sys.argv[2:]
    readme = os.path.join(source, "README-Windows.md")
    text = open(readme).read()
    pieces = []
    for block in BLOCK.finditer(text):
        line = text.count("\n", 0, block.start()) + 1
        pieces.append(("README-Windows.md, the block at line %d" % line, block.group(1)))
    for path in sorted(glob.glob(os.path.join(source, "examples", "*.c"))):
        pieces.append((os.path.relpath(path, source), open(path).read()))
    failed = 0
    # A README without C blocks or a kit without examples would pass unseen.
    if not any(name.startswith("README") for name, _ in pieces) or not any(
            name.startswith("examples") for name, _ in pieces):
        print("FAIL c snippets: README-Windows.md has C blocks and examples/ has C programs: found %s"
              % [name for name, _ in pieces])
        failed += 1
    with tempfile.TemporaryDirectory() as work:
        for index, (name, code) in enumerate(pieces):
            path = os.path.join(work, "piece%d.c" % index)
            with open(path, "w") as f:
                f.write(code)
            for compiler in compilers:
                run = subprocess.run([compiler, *FLAGS, "-I", os.path.join(source, "include"), path],
                                     capture_output=True, text=True)
                ok = run.returncode == 0
                print(("PASS" if ok else "FAIL") + " c snippets: %s compiles with %s" % (name, compiler))
                if not ok:
                    print("  " + run.stderr.replace("\n", "\n  "))
                    failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
