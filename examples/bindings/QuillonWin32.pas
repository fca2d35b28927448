{ QuillonWin32 for Delphi and Free Pascal. There are two DLLs under one
  name: build for Win32 with the x86 DLL beside the program, for Win64 with
  the x64 one; a process loads only its own kind, and with the wrong one
  the program does not start ("The application was unable to start
  correctly (0xc000007b)"). Text buffers are arrays of AnsiChar of the
  sizes below, passed as PAnsiChar(@buffer[0]); ReceiveData fills at least
  `maximum` bytes. The Linux build of the library (libQuillonWin32.so)
  takes the same declarations: on x86-64, Win64 as well as Linux, the
  stdcall directive names the platform's one convention. }
unit QuillonWin32;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  QuillonLib = 'QuillonWin32.dll';
{$ELSE}
  QuillonLib = 'QuillonWin32';
{$ENDIF}

const
  { Transfer status (GetXferStatus). }
  XferStatusNone = 0;
  XferStatusFailed = 1;
  XferStatusStarted = 2;
  XferStatusFileBegun = 3;
  XferStatusProgress = 4;
  XferStatusFileDone = 5;
  XferStatusComplete = 6;
  XferStatusBadChannel = 10;
  XferStatusReady = 255;
  { Line status (GetLineStatus). }
  LineStatusUnset = 0;
  LineStatusAnswering = 1;
  LineStatusProceeding = 2;
  LineStatusConnected = 3;
  LineStatusDisconnected = 4;
  LineStatusBusy = 5;
  LineStatusBadChannel = 10;
  LineStatusNoCall = 65535;
  { Port status (GetPortStatus). }
  PortStatusClosed = 0;
  PortStatusOpen = 1;
  PortStatusBadChannel = 2;
  { XferSetParam: protocol (any value from 6 up is Kermit) and direction. }
  XferProtocolXmodem = 0;
  XferProtocolXmodemCrc = 1;
  XferProtocolXmodem1k = 2;
  XferProtocolYmodem = 3;
  XferProtocolYmodemG = 4;
  XferProtocolZmodem = 5;
  XferProtocolKermit = 6;
  XferUpload = 1;
  XferDownload = 2;
  { SetPortParam: parity, stop bits, flow control (any value but 1 and 2
    keeps the port's own flow settings). }
  ParityNone = 0;
  ParityOdd = 1;
  ParityEven = 2;
  ParityMark = 3;
  ParitySpace = 4;
  StopBitsOne = 0;
  StopBitsOneAndHalf = 1;
  StopBitsTwo = 2;
  FlowKeepPort = 0;
  FlowXonXoff = 1;
  FlowRtsCts = 2;
  { EscapeCommFunc's functions and GetCommStatus's bits. }
  EscapeSetXoff = 1;
  EscapeSetXon = 2;
  EscapeSetRts = 3;
  EscapeClrRts = 4;
  EscapeSetDtr = 5;
  EscapeClrDtr = 6;
  EscapeResetDev = 7;
  EscapeSetBreak = 8;
  EscapeClrBreak = 9;
  ModemStatusCts = $10;
  ModemStatusDsr = $20;
  ModemStatusRing = $40;
  ModemStatusRlsd = $80;
  { Sizes in bytes with the terminating NUL: buffers the caller provides,
    and the longest texts the library takes. }
  ChannelFeedbackSize = 300;
  GeneralFeedbackSize = 100;
  FileNameBufferSize = 100;
  ModemPortBufferSize = 10;
  ModemNameBufferSize = 50;
  PortNameSize = 10;
  PathSize = 100;
  PhoneNumberSize = 104;

{ Port. portName at most 9 characters, e.g. 'COM1'. }
function SetPortParam(channel: LongInt; portName: PAnsiChar; baudRate: LongWord; byteSize, stopBits, parity,
  flowControl: Byte; useModem: LongInt; modemIndex: Word): LongInt; stdcall; external QuillonLib;
function OpenPort(channel: LongInt): LongInt; stdcall; external QuillonLib;
function ClosePort(channel: LongInt): LongInt; stdcall; external QuillonLib;
function GetPortStatus(channel: LongInt): LongInt; stdcall; external QuillonLib;

{ Raw data and control lines. }
function GetInputDataCount(channel: LongInt): LongInt; stdcall; external QuillonLib;
function SendData(channel: LongInt; data: Pointer; length: LongWord; var sent: LongWord): LongInt;
  stdcall; external QuillonLib;
function ReceiveData(channel: LongInt; buffer: Pointer; maximum: LongWord; var received: LongWord): LongInt;
  stdcall; external QuillonLib;
function EscapeCommFunc(channel: LongInt; func: LongInt): LongInt; stdcall; external QuillonLib;
function GetCommStatus(channel: LongInt; var modemStatus: LongInt): LongInt; stdcall; external QuillonLib;

{ Feedback: a buffer of 300 bytes for a channel's text, 100 for the general text. }
function GetFeedback(channel: LongInt; buffer: PAnsiChar; var length: LongInt): LongInt;
  stdcall; external QuillonLib;

{ Telephony: GetModemPort's buffer 10 bytes, GetModemName's 50; phoneNumber
  at most 103 characters. }
function InitTAPI: LongInt; stdcall; external QuillonLib;
function CloseTAPI: LongInt; stdcall; external QuillonLib;
function GetModemCount: LongInt; stdcall; external QuillonLib;
function GetModemPort(modemIndex: Word; buffer: PAnsiChar; var length: LongInt): LongInt;
  stdcall; external QuillonLib;
function GetModemName(modemIndex: Word; buffer: PAnsiChar; var length: LongInt): LongInt;
  stdcall; external QuillonLib;
function MakeCall(channel: LongInt; phoneNumber: PAnsiChar): LongInt; stdcall; external QuillonLib;
function WaitForCall(channel: LongInt): LongInt; stdcall; external QuillonLib;
function DropCall(channel: LongInt): LongInt; stdcall; external QuillonLib;
function GetLineStatus(channel: LongInt): LongInt; stdcall; external QuillonLib;

{ File transfer: folder and file names at most 99 characters;
  XferGetCurrFileName's buffer 100 bytes. }
function XferSetParam(channel: LongInt; direction, protocol: Byte): LongInt; stdcall; external QuillonLib;
function XferSetWorkDir(channel: LongInt; folder: PAnsiChar): LongInt; stdcall; external QuillonLib;
function XferClearAllFiles(channel: LongInt): LongInt; stdcall; external QuillonLib;
function XferAddFile(channel: LongInt; fileName: PAnsiChar): LongInt; stdcall; external QuillonLib;
function XferSetDstFile(channel: LongInt; fileName: PAnsiChar): LongInt; stdcall; external QuillonLib;
function XferStart(channel: LongInt): LongInt; stdcall; external QuillonLib;
function XferStop(channel: LongInt): LongInt; stdcall; external QuillonLib;
function GetXferStatus(channel: LongInt): LongInt; stdcall; external QuillonLib;
function XferGetCurrFileName(channel: LongInt; buffer: PAnsiChar; var length: LongInt): LongInt;
  stdcall; external QuillonLib;
function XferGetCurrFileSize(channel: LongInt): LongInt; stdcall; external QuillonLib;
function XferGetCurrBytes(channel: LongInt): LongInt; stdcall; external QuillonLib;

implementation

end.
