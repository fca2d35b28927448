// A program that compiles the C# declarations too and references the library
// that has them (SharedLibrary.cs): each has its own class, and both call.
using System;
using System.Reflection;
using Quillon;

static class SharedProgram
{
    static int failed;

    static void Check(bool ok, string name, string detail)
    {
        Console.WriteLine(ok ? "PASS " + name : "FAIL " + name + ": " + detail);
        if (!ok) ++failed;
    }

    static int Main()
    {
        Assembly library = typeof(Channels).Assembly;
        Check(typeof(QuillonWin32).Assembly == Assembly.GetExecutingAssembly(),
              "the program's QuillonWin32 is its own copy", typeof(QuillonWin32).Assembly.FullName);
        Check(library.GetType("Quillon.QuillonWin32") != null && !library.GetType("Quillon.QuillonWin32").IsPublic,
              "the library has its copy, not offered to others", string.Join(", ", (object[])library.GetExportedTypes()));
        // Channel 9 does not exist: both copies reach the library and hear so.
        int theirs = Channels.Status(9), ours = QuillonWin32.GetPortStatus(9);
        Check(theirs == QuillonWin32.PortStatusBadChannel && ours == QuillonWin32.PortStatusBadChannel,
              "both copies call the library", "library's copy " + theirs + ", program's " + ours);
        return failed == 0 ? 0 : 1;
    }
}
