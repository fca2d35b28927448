// A library project that compiles the C# declarations and offers a call of
// its own to the projects that reference it.
using Quillon;

public static class Channels
{
    public static int Status(int channel)
    {
        return QuillonWin32.GetPortStatus(channel);
    }
}
