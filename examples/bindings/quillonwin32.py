"""QuillonWin32 for Python (ctypes).

There are two DLLs under one name: x86 for a 32-bit Python, x64 for a
64-bit one (python.org's default); a process loads only its own kind.
struct.calcsize("P") * 8 says which this Python is. Loading the other kind
fails with OSError: [WinError 193] %1 is not a valid Win32 application.

Since Python 3.8 a DLL is not looked for on PATH or in the current folder:
give load() the DLL's full path, or add its folder first with
os.add_dll_directory and call load() without one.

    bits = "x64" if struct.calcsize("P") == 8 else "x86"
    lib = quillonwin32.load(os.path.join(r"C:\\QuillonWin32", bits, "QuillonWin32.dll"))
    lib.SetPortParam(0, b"COM1", 115200, 8, quillonwin32.StopBitsOne, quillonwin32.ParityNone,
                     quillonwin32.FlowKeepPort, 0, 0)

Text buffers come from ctypes.create_string_buffer with the sizes below
(ChannelFeedbackSize and so on); ReceiveData fills a buffer of at least
`maximum` bytes. Texts passed in are bytes (b"COM1"), counts come back
through ctypes.byref of a c_int or c_uint.
"""
import ctypes
import os
from ctypes import POINTER, c_char_p, c_int, c_ubyte, c_uint, c_ushort, c_void_p

# Transfer status (GetXferStatus).
XferStatusNone = 0
XferStatusFailed = 1
XferStatusStarted = 2
XferStatusFileBegun = 3
XferStatusProgress = 4
XferStatusFileDone = 5
XferStatusComplete = 6
XferStatusBadChannel = 10
XferStatusReady = 255
# Line status (GetLineStatus).
LineStatusUnset = 0
LineStatusAnswering = 1
LineStatusProceeding = 2
LineStatusConnected = 3
LineStatusDisconnected = 4
LineStatusBusy = 5
LineStatusBadChannel = 10
LineStatusNoCall = 65535
# Port status (GetPortStatus).
PortStatusClosed = 0
PortStatusOpen = 1
PortStatusBadChannel = 2
# XferSetParam: protocol (any value from 6 up is Kermit) and direction.
XferProtocolXmodem = 0
XferProtocolXmodemCrc = 1
XferProtocolXmodem1k = 2
XferProtocolYmodem = 3
XferProtocolYmodemG = 4
XferProtocolZmodem = 5
XferProtocolKermit = 6
XferUpload = 1
XferDownload = 2
# SetPortParam: parity, stop bits, flow control (any value but 1 and 2 keeps
# the port's own flow settings).
ParityNone = 0
ParityOdd = 1
ParityEven = 2
ParityMark = 3
ParitySpace = 4
StopBitsOne = 0
StopBitsOneAndHalf = 1
StopBitsTwo = 2
FlowKeepPort = 0
FlowXonXoff = 1
FlowRtsCts = 2
# EscapeCommFunc's functions and GetCommStatus's bits.
EscapeSetXoff = 1
EscapeSetXon = 2
EscapeSetRts = 3
EscapeClrRts = 4
EscapeSetDtr = 5
EscapeClrDtr = 6
EscapeResetDev = 7
EscapeSetBreak = 8
EscapeClrBreak = 9
ModemStatusCts = 0x10
ModemStatusDsr = 0x20
ModemStatusRing = 0x40
ModemStatusRlsd = 0x80
# Sizes in bytes with the terminating NUL: buffers the caller provides, and
# the longest texts the library takes.
ChannelFeedbackSize = 300
GeneralFeedbackSize = 100
FileNameBufferSize = 100
ModemPortBufferSize = 10
ModemNameBufferSize = 50
PortNameSize = 10
PathSize = 100
PhoneNumberSize = 104

_INT_OUT = POINTER(c_int)
_UINT_OUT = POINTER(c_uint)

# name: argument types; every export returns a 32-bit int.
EXPORTS = {
    # Port. portName at most 9 characters.
    "SetPortParam": (c_int, c_char_p, c_uint, c_ubyte, c_ubyte, c_ubyte, c_ubyte, c_int, c_ushort),
    "OpenPort": (c_int,),
    "ClosePort": (c_int,),
    "GetPortStatus": (c_int,),
    # Raw data and control lines.
    "GetInputDataCount": (c_int,),
    "SendData": (c_int, c_void_p, c_uint, _UINT_OUT),
    "ReceiveData": (c_int, c_void_p, c_uint, _UINT_OUT),
    "EscapeCommFunc": (c_int, c_int),
    "GetCommStatus": (c_int, _INT_OUT),
    # Feedback: a buffer of 300 bytes for a channel's text, 100 for the general text.
    "GetFeedback": (c_int, c_char_p, _INT_OUT),
    # Telephony: GetModemPort's buffer 10 bytes, GetModemName's 50;
    # phoneNumber at most 103 characters.
    "InitTAPI": (),
    "CloseTAPI": (),
    "GetModemCount": (),
    "GetModemPort": (c_ushort, c_char_p, _INT_OUT),
    "GetModemName": (c_ushort, c_char_p, _INT_OUT),
    "MakeCall": (c_int, c_char_p),
    "WaitForCall": (c_int,),
    "DropCall": (c_int,),
    "GetLineStatus": (c_int,),
    # File transfer: folder and file names at most 99 characters;
    # XferGetCurrFileName's buffer 100 bytes.
    "XferSetParam": (c_int, c_ubyte, c_ubyte),
    "XferSetWorkDir": (c_int, c_char_p),
    "XferClearAllFiles": (c_int,),
    "XferAddFile": (c_int, c_char_p),
    "XferSetDstFile": (c_int, c_char_p),
    "XferStart": (c_int,),
    "XferStop": (c_int,),
    "GetXferStatus": (c_int,),
    "XferGetCurrFileName": (c_int, c_char_p, _INT_OUT),
    "XferGetCurrFileSize": (c_int,),
    "XferGetCurrBytes": (c_int,),
}


def load(path=None):
    """Loads the library and declares its thirty exports.

    path is the DLL's full path; without one, QuillonWin32.dll is looked for
    where Windows looks for a Python's DLLs: the folders given to
    os.add_dll_directory, the folder of python.exe (not the script's) and
    the system's. On Windows the DLL takes the standard calling convention
    (WinDLL); the Linux build of the library, libQuillonWin32.so, takes the
    C one (CDLL).
    """
    if os.name == "nt":
        lib = ctypes.WinDLL(path or "QuillonWin32.dll")
    else:
        lib = ctypes.CDLL(path or "libQuillonWin32.so")
    for name, argtypes in EXPORTS.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = c_int
    return lib
