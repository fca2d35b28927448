{ QuillonWin32 for Delphi and Free Pascal. The DLL is 32-bit: build for
  Win32. Text buffers are arrays of AnsiChar of the sizes named below,
  passed as PAnsiChar(@buffer[0]); ReceiveData fills at least `maximum`
  bytes. The Linux build of the library (libQuillonWin32.so) takes the same
  declarations: on x86-64 the stdcall directive names the platform's one
  convention. }
unit QuillonWin32;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  QuillonLib = 'QuillonWin32.dll';
{$ELSE}
  QuillonLib = 'QuillonWin32';
{$ENDIF}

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
