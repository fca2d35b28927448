// QuillonWin32 for C# (P/Invoke). The DLL is 32-bit: build the program for
// x86 (an "Any CPU" program runs as 64 bits on a 64-bit Windows and cannot
// load it). Text buffers are StringBuilders made with the capacity named in
// the comments; ReceiveData fills a byte array of at least `maximum` bytes.
using System.Runtime.InteropServices;
using System.Text;

public static class QuillonWin32
{
    // The DLL takes the standard calling convention. The Linux build of the
    // library (libQuillonWin32.so, found under the same name) takes the C one.
#if QUILLON_CDECL
    const CallingConvention Convention = CallingConvention.Cdecl;
#else
    const CallingConvention Convention = CallingConvention.StdCall;
#endif
    const string Library = "QuillonWin32";

    // Port. portName at most 9 characters, e.g. "COM1".
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int SetPortParam(int channel, string portName, uint baudRate, byte byteSize,
                                          byte stopBits, byte parity, byte flowControl, int useModem,
                                          ushort modemIndex);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int OpenPort(int channel);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int ClosePort(int channel);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int GetPortStatus(int channel);

    // Raw data and control lines.
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int GetInputDataCount(int channel);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int SendData(int channel, byte[] data, uint length, out uint sent);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int ReceiveData(int channel, [Out] byte[] buffer, uint maximum, out uint received);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int EscapeCommFunc(int channel, int function);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int GetCommStatus(int channel, out int modemStatus);

    // Feedback: buffer capacity 300 for a channel's text, 100 for the general text.
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int GetFeedback(int channel, StringBuilder buffer, out int length);

    // Telephony. GetModemPort's buffer holds 10 characters, GetModemName's 50;
    // phoneNumber at most 103 characters.
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int InitTAPI();
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int CloseTAPI();
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int GetModemCount();
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int GetModemPort(ushort modemIndex, StringBuilder buffer, out int length);
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int GetModemName(ushort modemIndex, StringBuilder buffer, out int length);
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int MakeCall(int channel, string phoneNumber);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int WaitForCall(int channel);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int DropCall(int channel);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int GetLineStatus(int channel);

    // File transfer. Folder and file names at most 99 characters;
    // XferGetCurrFileName's buffer holds 100.
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int XferSetParam(int channel, byte direction, byte protocol);
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int XferSetWorkDir(int channel, string folder);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int XferClearAllFiles(int channel);
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int XferAddFile(int channel, string fileName);
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int XferSetDstFile(int channel, string fileName);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int XferStart(int channel);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int XferStop(int channel);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int GetXferStatus(int channel);
    [DllImport(Library, CallingConvention = Convention, CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int XferGetCurrFileName(int channel, StringBuilder buffer, out int length);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int XferGetCurrFileSize(int channel);
    [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
    public static extern int XferGetCurrBytes(int channel);
}
