Attribute VB_Name = "QuillonWin32"
' QuillonWin32 for VB6 and VBA. There are two DLLs under one name: x86 for
' VB6 and 32-bit Office, x64 for 64-bit Office (VBA7 with Win64); a process
' loads only its own kind, and the wrong one fails at the first call with
' run-time error 48 ("Error in loading DLL") or 53 ("File not found").
' Office's Account, About dialog says "32-bit" or "64-bit". Put the DLL
' beside the program (for Office, give its full path after Lib). VBA7
' (Office 2010 and later, 32- and 64-bit) takes the PtrSafe declarations
' below; VB6 and older VBA take the others. Every argument is a 32-bit Long
' or smaller, or passed by reference, in both. Text buffers are Strings made
' with String$(size, vbNullChar) of the sizes below; after the call the
' text is Left$(buffer, length). SendData and ReceiveData take the first
' element of a Byte array (data(0)); ReceiveData fills at least `maximum`
' bytes.
Option Explicit

' Transfer status (GetXferStatus).
Public Const XferStatusNone As Long = 0
Public Const XferStatusFailed As Long = 1
Public Const XferStatusStarted As Long = 2
Public Const XferStatusFileBegun As Long = 3
Public Const XferStatusProgress As Long = 4
Public Const XferStatusFileDone As Long = 5
Public Const XferStatusComplete As Long = 6
Public Const XferStatusBadChannel As Long = 10
Public Const XferStatusReady As Long = 255
' Line status (GetLineStatus).
Public Const LineStatusUnset As Long = 0
Public Const LineStatusAnswering As Long = 1
Public Const LineStatusProceeding As Long = 2
Public Const LineStatusConnected As Long = 3
Public Const LineStatusDisconnected As Long = 4
Public Const LineStatusBusy As Long = 5
Public Const LineStatusBadChannel As Long = 10
Public Const LineStatusNoCall As Long = 65535
' Port status (GetPortStatus).
Public Const PortStatusClosed As Long = 0
Public Const PortStatusOpen As Long = 1
Public Const PortStatusBadChannel As Long = 2
' XferSetParam: protocol (any value from 6 up is Kermit) and direction.
Public Const XferProtocolXmodem As Long = 0
Public Const XferProtocolXmodemCrc As Long = 1
Public Const XferProtocolXmodem1k As Long = 2
Public Const XferProtocolYmodem As Long = 3
Public Const XferProtocolYmodemG As Long = 4
Public Const XferProtocolZmodem As Long = 5
Public Const XferProtocolKermit As Long = 6
Public Const XferUpload As Long = 1
Public Const XferDownload As Long = 2
' SetPortParam: parity, stop bits, flow control (any value but 1 and 2 keeps
' the port's own flow settings).
Public Const ParityNone As Long = 0
Public Const ParityOdd As Long = 1
Public Const ParityEven As Long = 2
Public Const ParityMark As Long = 3
Public Const ParitySpace As Long = 4
Public Const StopBitsOne As Long = 0
Public Const StopBitsOneAndHalf As Long = 1
Public Const StopBitsTwo As Long = 2
Public Const FlowKeepPort As Long = 0
Public Const FlowXonXoff As Long = 1
Public Const FlowRtsCts As Long = 2
' EscapeCommFunc's functions and GetCommStatus's bits.
Public Const EscapeSetXoff As Long = 1
Public Const EscapeSetXon As Long = 2
Public Const EscapeSetRts As Long = 3
Public Const EscapeClrRts As Long = 4
Public Const EscapeSetDtr As Long = 5
Public Const EscapeClrDtr As Long = 6
Public Const EscapeResetDev As Long = 7
Public Const EscapeSetBreak As Long = 8
Public Const EscapeClrBreak As Long = 9
Public Const ModemStatusCts As Long = &H10
Public Const ModemStatusDsr As Long = &H20
Public Const ModemStatusRing As Long = &H40
Public Const ModemStatusRlsd As Long = &H80
' Sizes in bytes with the terminating NUL: buffers the caller provides, and
' the longest texts the library takes.
Public Const ChannelFeedbackSize As Long = 300
Public Const GeneralFeedbackSize As Long = 100
Public Const FileNameBufferSize As Long = 100
Public Const ModemPortBufferSize As Long = 10
Public Const ModemNameBufferSize As Long = 50
Public Const PortNameSize As Long = 10
Public Const PathSize As Long = 100
Public Const PhoneNumberSize As Long = 104

#If VBA7 Then
    ' Port. portName at most 9 characters, e.g. "COM1".
    Public Declare PtrSafe Function SetPortParam Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal portName As String, _
        ByVal baudRate As Long, ByVal byteSize As Byte, ByVal stopBits As Byte, ByVal parity As Byte, _
        ByVal flowControl As Byte, ByVal useModem As Long, ByVal modemIndex As Integer) As Long
    Public Declare PtrSafe Function OpenPort Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function ClosePort Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function GetPortStatus Lib "QuillonWin32.dll" (ByVal channel As Long) As Long

    ' Raw data and control lines.
    Public Declare PtrSafe Function GetInputDataCount Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function SendData Lib "QuillonWin32.dll" (ByVal channel As Long, ByRef data As Any, _
        ByVal length As Long, ByRef sent As Long) As Long
    Public Declare PtrSafe Function ReceiveData Lib "QuillonWin32.dll" (ByVal channel As Long, ByRef buffer As Any, _
        ByVal maximum As Long, ByRef received As Long) As Long
    Public Declare PtrSafe Function EscapeCommFunc Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal func As Long) As Long
    Public Declare PtrSafe Function GetCommStatus Lib "QuillonWin32.dll" (ByVal channel As Long, ByRef modemStatus As Long) As Long

    ' Feedback: a buffer of 300 characters for a channel's text, 100 for the general text.
    Public Declare PtrSafe Function GetFeedback Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal buffer As String, _
        ByRef length As Long) As Long

    ' Telephony: GetModemPort's buffer 10 characters, GetModemName's 50;
    ' phoneNumber at most 103 characters.
    Public Declare PtrSafe Function InitTAPI Lib "QuillonWin32.dll" () As Long
    Public Declare PtrSafe Function CloseTAPI Lib "QuillonWin32.dll" () As Long
    Public Declare PtrSafe Function GetModemCount Lib "QuillonWin32.dll" () As Long
    Public Declare PtrSafe Function GetModemPort Lib "QuillonWin32.dll" (ByVal modemIndex As Integer, ByVal buffer As String, _
        ByRef length As Long) As Long
    Public Declare PtrSafe Function GetModemName Lib "QuillonWin32.dll" (ByVal modemIndex As Integer, ByVal buffer As String, _
        ByRef length As Long) As Long
    Public Declare PtrSafe Function MakeCall Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal phoneNumber As String) As Long
    Public Declare PtrSafe Function WaitForCall Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function DropCall Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function GetLineStatus Lib "QuillonWin32.dll" (ByVal channel As Long) As Long

    ' File transfer: folder and file names at most 99 characters;
    ' XferGetCurrFileName's buffer 100 characters.
    Public Declare PtrSafe Function XferSetParam Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal direction As Byte, _
        ByVal protocol As Byte) As Long
    Public Declare PtrSafe Function XferSetWorkDir Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal folder As String) As Long
    Public Declare PtrSafe Function XferClearAllFiles Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function XferAddFile Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal fileName As String) As Long
    Public Declare PtrSafe Function XferSetDstFile Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal fileName As String) As Long
    Public Declare PtrSafe Function XferStart Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function XferStop Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function GetXferStatus Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function XferGetCurrFileName Lib "QuillonWin32.dll" (ByVal channel As Long, ByVal buffer As String, _
        ByRef length As Long) As Long
    Public Declare PtrSafe Function XferGetCurrFileSize Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
    Public Declare PtrSafe Function XferGetCurrBytes Lib "QuillonWin32.dll" (ByVal channel As Long) As Long
#Else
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
#End If

' The channel's feedback text (channel 0 to 7; any other value: the general text).
Public Function Feedback(ByVal channel As Long) As String
    Dim buffer As String, length As Long
    buffer = String$(ChannelFeedbackSize, vbNullChar)
    GetFeedback channel, buffer, length
    Feedback = Left$(buffer, length)
End Function
