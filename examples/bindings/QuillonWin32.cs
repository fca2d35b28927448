// QuillonWin32 for C# (P/Invoke). There are two DLLs under one name: x86 for
// 32-bit processes and x64 for 64-bit ones, and a process loads only its own
// kind. An "Any CPU" program runs as 64 bits on 64-bit Windows (unless it
// prefers 32-bit), so it needs the x64 DLL there; Environment.Is64BitProcess
// says which the process is. The NuGet package holds both
// (runtimes/win-x86/native, runtimes/win-x64/native) and .NET copies or
// loads the one that matches. With the zip, put the matching DLL beside the
// program, or load it by full path before the first call, e.g.
// NativeLibrary.Load(Path.Combine(kit, Environment.Is64BitProcess ? "x64" :
// "x86", "QuillonWin32.dll")) (.NET Core 3 and later; LoadLibrary on .NET
// Framework): the calls below then use the module already loaded. The wrong
// kind fails at the first call with BadImageFormatException ("An attempt was
// made to load a program with an incorrect format. (0x8007000B)"); no DLL at
// all with DllNotFoundException. Text buffers are StringBuilders made with
// the capacities below (ChannelFeedbackSize and so on); ReceiveData fills a
// byte array of at least `maximum` bytes.
//
// The class is Quillon.QuillonWin32 (using Quillon;) and internal: every
// project that compiles this file, by its own copy or through the NuGet
// package, has a class of its own, so two projects of one solution that
// reference each other do not clash over it (CS0436). A project that offers
// the calls to others does so through types of its own.
using System.Runtime.InteropServices;
using System.Text;

namespace Quillon
{
    internal static class QuillonWin32
    {
        // The x86 DLL takes the standard calling convention; x64 has one
        // convention, which StdCall names there as well. The Linux build of the
        // library (libQuillonWin32.so, found under the same name) takes the C one.
#if QUILLON_CDECL
        const CallingConvention Convention = CallingConvention.Cdecl;
#else
        const CallingConvention Convention = CallingConvention.StdCall;
#endif
        const string Library = "QuillonWin32";

        // Transfer status (GetXferStatus).
        public const int XferStatusNone = 0;
        public const int XferStatusFailed = 1;
        public const int XferStatusStarted = 2;
        public const int XferStatusFileBegun = 3;
        public const int XferStatusProgress = 4;
        public const int XferStatusFileDone = 5;
        public const int XferStatusComplete = 6;
        public const int XferStatusBadChannel = 10;
        public const int XferStatusReady = 255;
        // Line status (GetLineStatus).
        public const int LineStatusUnset = 0;
        public const int LineStatusAnswering = 1;
        public const int LineStatusProceeding = 2;
        public const int LineStatusConnected = 3;
        public const int LineStatusDisconnected = 4;
        public const int LineStatusBusy = 5;
        public const int LineStatusBadChannel = 10;
        public const int LineStatusNoCall = 65535;
        // Port status (GetPortStatus).
        public const int PortStatusClosed = 0;
        public const int PortStatusOpen = 1;
        public const int PortStatusBadChannel = 2;
        // XferSetParam: protocol (any value from 6 up is Kermit) and direction.
        public const int XferProtocolXmodem = 0;
        public const int XferProtocolXmodemCrc = 1;
        public const int XferProtocolXmodem1k = 2;
        public const int XferProtocolYmodem = 3;
        public const int XferProtocolYmodemG = 4;
        public const int XferProtocolZmodem = 5;
        public const int XferProtocolKermit = 6;
        public const int XferUpload = 1;
        public const int XferDownload = 2;
        // SetPortParam: parity, stop bits, flow control (any value but 1 and 2
        // keeps the port's own flow settings).
        public const int ParityNone = 0;
        public const int ParityOdd = 1;
        public const int ParityEven = 2;
        public const int ParityMark = 3;
        public const int ParitySpace = 4;
        public const int StopBitsOne = 0;
        public const int StopBitsOneAndHalf = 1;
        public const int StopBitsTwo = 2;
        public const int FlowKeepPort = 0;
        public const int FlowXonXoff = 1;
        public const int FlowRtsCts = 2;
        // EscapeCommFunc's functions and GetCommStatus's bits.
        public const int EscapeSetXoff = 1;
        public const int EscapeSetXon = 2;
        public const int EscapeSetRts = 3;
        public const int EscapeClrRts = 4;
        public const int EscapeSetDtr = 5;
        public const int EscapeClrDtr = 6;
        public const int EscapeResetDev = 7;
        public const int EscapeSetBreak = 8;
        public const int EscapeClrBreak = 9;
        public const int ModemStatusCts = 0x10;
        public const int ModemStatusDsr = 0x20;
        public const int ModemStatusRing = 0x40;
        public const int ModemStatusRlsd = 0x80;
        // Sizes in bytes with the terminating NUL: buffers the caller provides,
        // and the longest texts the library takes.
        public const int ChannelFeedbackSize = 300;
        public const int GeneralFeedbackSize = 100;
        public const int FileNameBufferSize = 100;
        public const int ModemPortBufferSize = 10;
        public const int ModemNameBufferSize = 50;
        public const int PortNameSize = 10;
        public const int PathSize = 100;
        public const int PhoneNumberSize = 104;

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
}
