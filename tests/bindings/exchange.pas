{ The Pascal declarations of examples/bindings against the library: texts
  through the feedback buffer, raw data both ways between two channels and a
  ZModem batch from one channel to the other, compared byte for byte.
  Usage: exchange PORTA PORTB WORKDIR (two ends of one cable). }
program exchange;

{$MODE DELPHI}

uses SysUtils, QuillonWin32;

var
  failed: Integer = 0;

function Check(ok: Boolean; const name: string; const detail: string = ''): Boolean;
begin
  if ok then WriteLn('PASS ', name) else WriteLn('FAIL ', name, ': ', detail);
  if not ok then Inc(failed);
  Result := ok;
end;

function Feedback(channel: LongInt; out length: LongInt): string;
var
  text: array[0..299] of AnsiChar;
begin
  length := -1;
  GetFeedback(channel, PAnsiChar(@text[0]), length);
  Result := string(PAnsiChar(@text[0]));
end;

function Pattern(count, seed: Integer): TBytes;
var
  i: Integer;
begin
  Result := nil;
  SetLength(Result, count);
  for i := 0 to count - 1 do Result[i] := Byte(i * seed + (i shr 8));
end;

function Same(const a, b: TBytes): Boolean;
begin
  Result := (Length(a) = Length(b)) and ((Length(a) = 0) or CompareMem(@a[0], @b[0], Length(a)));
end;

{ Sends from one channel and takes everything at the other within 5 s. }
procedure RawData(source, target: LongInt; const data: TBytes);
var
  sent, received: LongWord;
  got: TBytes;
  piece: array[0..1023] of Byte;
  total: Integer;
  deadline: QWord;
begin
  sent := 0;
  SendData(source, @data[0], Length(data), sent);
  SetLength(got, 0);
  total := 0;
  deadline := GetTickCount64 + 5000;
  while (total < Length(data)) and (GetTickCount64 < deadline) do
  begin
    if GetInputDataCount(target) = 0 then
    begin
      Sleep(2);
      Continue;
    end;
    ReceiveData(target, @piece[0], SizeOf(piece), received);
    SetLength(got, total + Integer(received));
    if received > 0 then Move(piece[0], got[total], received);
    Inc(total, received);
  end;
  Check((sent = LongWord(Length(data))) and Same(got, data),
    Format('raw data from channel %d to %d arrives byte for byte', [source, target]),
    Format('sent %d, received %d', [sent, total]));
end;

procedure WriteBytes(const path: string; const data: TBytes);
var
  f: File;
begin
  AssignFile(f, path);
  Rewrite(f, 1);
  BlockWrite(f, data[0], Length(data));
  CloseFile(f);
end;

function ReadBytes(const path: string): TBytes;
var
  f: File;
begin
  Result := nil;
  if not FileExists(path) then Exit;
  AssignFile(f, path);
  Reset(f, 1);
  SetLength(Result, FileSize(f));
  if Length(Result) > 0 then BlockRead(f, Result[0], Length(Result));
  CloseFile(f);
end;

procedure Zmodem(const work: string);
const
  names: array[0..1] of AnsiString = ('first.bin', 'second.bin');
  sizes: array[0..1] of Integer = (20000, 777);
var
  src, dst: AnsiString;
  i, length: LongInt;
  ok: Boolean;
  sending, receiving: LongInt;
  deadline: QWord;
  name: array[0..99] of AnsiChar;
  got: TBytes;
begin
  src := IncludeTrailingPathDelimiter(work) + 'pas-src';
  dst := IncludeTrailingPathDelimiter(work) + 'pas-dst';
  ForceDirectories(src);
  ForceDirectories(dst);
  for i := 0 to 1 do WriteBytes(src + PathDelim + names[i], Pattern(sizes[i], 47 + i));
  ok := (XferSetParam(1, 2, 5) = 1) and (XferSetWorkDir(1, PAnsiChar(dst)) = 1) and (XferStart(1) = 1);
  ok := ok and (XferSetParam(0, 1, 5) = 1) and (XferSetWorkDir(0, PAnsiChar(src)) = 1) and
    (XferClearAllFiles(0) = 1);
  for i := 0 to 1 do ok := ok and (XferAddFile(0, PAnsiChar(names[i])) = 1);
  if not Check(ok and (XferStart(0) = 1), 'ZModem: both channels start', Feedback(0, length)) then Exit;
  deadline := GetTickCount64 + 30000;
  repeat
    sending := GetXferStatus(0);
    receiving := GetXferStatus(1);
    if ((sending = 1) or (sending = 6)) and ((receiving = 1) or (receiving = 6)) then Break;
    if GetTickCount64 > deadline then
    begin
      XferStop(0);
      XferStop(1);
    end;
    Sleep(1);
  until False;
  Check((sending = 6) and (receiving = 6), 'ZModem: both channels end with status 6',
    Format('%d, %d, "%s"', [sending, receiving, Feedback(1, length)]));
  XferGetCurrFileName(1, PAnsiChar(@name[0]), length);
  Check((PAnsiChar(@name[0]) = 'second.bin') and (length = 10) and (XferGetCurrBytes(1) = 777) and
    (XferGetCurrFileSize(1) = 777), 'ZModem: the receiver ends on the last file, all its bytes counted',
    Format('"%s" (%d), %d', [PAnsiChar(@name[0]), length, XferGetCurrBytes(1)]));
  for i := 0 to 1 do
  begin
    got := ReadBytes(dst + PathDelim + names[i]);
    Check(Same(got, Pattern(sizes[i], 47 + i)), 'ZModem: ' + names[i] + ' arrived byte for byte',
      Format('%d bytes of %d', [System.Length(got), sizes[i]]));
  end;
end;

var
  ch, length: LongInt;
  general: string;
  port: AnsiString;
begin
  if ParamCount <> 3 then
  begin
    WriteLn(StdErr, 'usage: exchange PORTA PORTB WORKDIR');
    Halt(2);
  end;
  Check(GetPortStatus(8) = 2, 'GetPortStatus of channel 8 is 2');
  general := Feedback(-1, length);
  Check((general = 'Communication channel ID is not valid.') and (length = 38), 'the general text comes back whole',
    Format('"%s" (%d)', [general, length]));
  for ch := 0 to 1 do
  begin
    port := ParamStr(ch + 1);
    SetPortParam(ch, PAnsiChar(port), 115200, 8, 0, 0, 0, 0, 0);
    if not Check((OpenPort(ch) = 1) and (GetPortStatus(ch) = 1), 'OpenPort ' + port, Feedback(ch, length)) then
      Halt(1);
  end;
  RawData(0, 1, Pattern(5000, 31));
  RawData(1, 0, Pattern(3000, 17));
  Zmodem(ParamStr(3));
  Check((ClosePort(0) = 1) and (ClosePort(1) = 1) and (GetPortStatus(0) = 0), 'ClosePort of both channels');
  if failed = 0 then WriteLn('Pascal: all passed') else WriteLn('Pascal: ', failed, ' failed');
  if failed <> 0 then Halt(1);
end.
