Attribute VB_Name = "QuillonWin32"
' QuillonWin32 for VB6 and VBA. The DLL is 32-bit: VBA needs 32-bit Office
' (a 64-bit Office cannot load it). Put the DLL beside the program, or give
' its full path after Lib. Text buffers are Strings made with String$(size,
' vbNullChar) of the sizes named below; after the call the text is
' Left$(buffer, length). SendData and ReceiveData take the first element of a
' Byte array (data(0)); ReceiveData fills at least `maximum` bytes.
Option Explicit

' Port. portName at most 9 characters, e.g. "COM1".
Public Declare Function SetPortParam Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal portName As String, _
    ByVal baudRate As Long, ByVal byteSize As Byte, ByVal stopBits As Byte, ByVal parity As Byte, _
    ByVal flowControl As Byte, ByVal useModem As Long, ByVal modemIndex As Integer) As Long
Public Declare Function OpenPort Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function ClosePort Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function GetPortStatus Lib "QuillonWin32.dll" (ByVal channel As Long) As Long

' Raw data and control lines.
Public Declare Function GetInputDataCount Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function SendData Lib "QuillonWin32.dll" (ByVal channel As Long, ByRef data As Any, _
    ByVal length As Long, ByRef sent As Long) As Long
Public Declare Function ReceiveData Lib "QuillonWin32.dll" (ByVal channel As Long, ByRef buffer As Any, _
    ByVal maximum As Long, ByRef received As Long) As Long
Public Declare Function EscapeCommFunc Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal func As Long) As Long
Public Declare Function GetCommStatus Lib "QuillonWin32.dll" (ByVal channel As Long, ByRef modemStatus As Long) As Long

' Feedback: a buffer of 300 characters for a channel's text, 100 for the general text.
Public Declare Function GetFeedback Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal buffer As String, _
    ByRef length As Long) As Long

' Telephony: GetModemPort's buffer 10 characters, GetModemName's 50;
' phoneNumber at most 103 characters.
Public Declare Function InitTAPI Lib "QuillonWin32.dll" () As Long
Public Declare Function CloseTAPI Lib "QuillonWin32.dll" () As Long
Public Declare Function GetModemCount Lib "QuillonWin32.dll" () As Long
Public Declare Function GetModemPort Lib "QuillonWin32.dll" (ByVal modemIndex As Integer, ByVal buffer As String, _
    ByRef length As Long) As Long
Public Declare Function GetModemName Lib "QuillonWin32.dll" (ByVal modemIndex As Integer, ByVal buffer As String, _
    ByRef length As Long) As Long
Public Declare Function MakeCall Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal phoneNumber As String) As Long
Public Declare Function WaitForCall Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function DropCall Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function GetLineStatus Lib "QuillonWin32.dll" (ByVal channel As Long) As Long

' File transfer: folder and file names at most 99 characters;
' XferGetCurrFileName's buffer 100 characters.
Public Declare Function XferSetParam Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal direction As Byte, _
    ByVal protocol As Byte) As Long
Public Declare Function XferSetWorkDir Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal folder As String) As Long
Public Declare Function XferClearAllFiles Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function XferAddFile Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal fileName As String) As Long
Public Declare Function XferSetDstFile Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal fileName As String) As Long
Public Declare Function XferStart Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function XferStop Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function GetXferStatus Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function XferGetCurrFileName Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal buffer As String, _
    ByRef length As Long) As Long
Public Declare Function XferGetCurrFileSize Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
Public Declare Function XferGetCurrBytes Lib "QuillonWin32.dll" (ByVal channel As Long) As Long

' The channel's feedback text (channel 0 to 7; any other value: the general text).
Public Function Feedback(ByVal channel As Long) As String
    Dim buffer As String, length As Long
    buffer = String$(300, vbNullChar)
    GetFeedback channel, buffer, length
    Feedback = Left$(buffer, length)
End Function
