"""QuillonWin32 for Python (ctypes).

The DLL is 32-bit: it loads only into a 32-bit Python. Text buffers come
from ctypes.create_string_buffer with the sizes named below; ReceiveData
fills a buffer of at least `maximum` bytes. Texts passed in are bytes
(b"COM1"), counts come back through ctypes.byref of a c_int or c_uint.

    lib = quillonwin32.load(r"C:\\path\\to\\QuillonWin32.dll")
    lib.SetPortParam(0, b"COM1", 115200, 8, 0, 0, 0, 0, 0)
"""
import ctypes
import os
from ctypes import POINTER, c_char_p, c_int, c_ubyte, c_uint, c_ushort, c_void_p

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

    On Windows the DLL takes the standard calling convention (WinDLL); the
    Linux build of the library, libQuillonWin32.so, takes the C one (CDLL).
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
