// The library as a Windows application sees it: loaded at run time, every
// export resolved by ordinal and called with the standard calling convention.
#pragma once

#include <windows.h>

namespace wine_tests {

using ChannelFn = int(__stdcall*)(int);
using NoArgFn = int(__stdcall*)();
using SetPortParamFn = int(__stdcall*)(int, const char*, unsigned, unsigned char, unsigned char,
                                       unsigned char, unsigned char, int, unsigned short);
using DataFn = int(__stdcall*)(int, void*, unsigned, unsigned*);
using TextFn = int(__stdcall*)(int, char*, int*);
using ModemTextFn = int(__stdcall*)(unsigned short, char*, int*);
using ChannelTextFn = int(__stdcall*)(int, const char*);
using ChannelIntFn = int(__stdcall*)(int, int);
using ChannelOutFn = int(__stdcall*)(int, int*);
using XferParamFn = int(__stdcall*)(int, unsigned char, unsigned char);

// The exports the tests call, filled from their ordinals.
struct Api {
  // Members keep their own order, not that of the ordinals, so a new one is matched to its ordinal
  // in loadApi, not by position. The pointers lead into the loaded module and are dead once it is
  // freed.
  SetPortParamFn SetPortParam;
  ChannelFn OpenPort;
  ChannelFn ClosePort;
  ChannelFn GetInputDataCount;
  // The last pointer receives the byte count. For SendData it can be below the length asked for,
  // and the caller then hands over the rest again.
  DataFn SendData;
  DataFn ReceiveData;
  // Channel -1 asks for the general text instead of one channel's own. The int receives the text's
  // length without the terminator, for example 38 for the invalid channel message.
  TextFn GetFeedback;
  ChannelFn GetPortStatus;
  ChannelFn GetXferStatus;
  ChannelFn GetLineStatus;
  ChannelIntFn EscapeCommFunc;
  ChannelOutFn GetCommStatus;
  XferParamFn XferSetParam;
  ChannelFn XferStart;
  ChannelFn XferStop;
  ChannelTextFn XferSetWorkDir;
  ChannelFn XferClearAllFiles;
  ChannelTextFn XferAddFile;
  ChannelTextFn XferSetDstFile;
  ChannelFn XferGetCurrFileSize;
  ChannelFn XferGetCurrBytes;
  TextFn XferGetCurrFileName;
  ChannelFn DropCall;
  NoArgFn InitTAPI;
  NoArgFn CloseTAPI;
  NoArgFn GetModemCount;
};

// Pairs an ordinal with the name exported under it, so both ways of finding a function can be
// compared.
struct Export {
  int ordinal;
  const char* name;
};

// Every export of the module, by ordinal.
inline constexpr Export kExports[] = {
    {1, "SetPortParam"},      {2, "OpenPort"},          {3, "ClosePort"},
    {4, "GetInputDataCount"}, {5, "SendData"},          {6, "ReceiveData"},
    {7, "GetFeedback"},       {8, "GetPortStatus"},     {9, "GetXferStatus"},
    {10, "GetLineStatus"},    {11, "XferStart"},        {12, "XferSetParam"},
    {13, "XferStop"},         {14, "InitTAPI"},         {15, "GetModemCount"},
    {16, "GetModemPort"},     {17, "GetModemName"},     {18, "MakeCall"},
    {19, "WaitForCall"},      {20, "DropCall"},         {21, "XferSetWorkDir"},
    {22, "XferClearAllFiles"}, {23, "XferAddFile"},     {24, "XferSetDstFile"},
    {25, "XferGetCurrFileSize"}, {26, "XferGetCurrBytes"}, {27, "XferGetCurrFileName"},
    {28, "CloseTAPI"},        {29, "EscapeCommFunc"},   {30, "GetCommStatus"},
};

// GetProcAddress takes a pointer whose high bits are zero as an ordinal, so 4 travels as the
// address 4 and is never read as a string. The ordinal must fit in 16 bits; one the module doesn't
// export gives null.
inline FARPROC byOrdinal(HMODULE module, int ordinal) {
  return GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
}

// The step through void* keeps compilers from warning about a cast between unrelated function
// types. Nothing checks Fn against the export: under 32-bit __stdcall the callee pops its
// arguments, so a wrong parameter list unbalances the stack.
template <typename Fn>
Fn as(FARPROC p) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

// The numbers here must agree with kExports, since a wrong one still yields a callable pointer,
// only to another function. A missing export leaves its member null without any report. Ordinals
// 16 to 19 have no member and are not resolved.
inline Api loadApi(HMODULE m) {
  Api api{};
  api.SetPortParam = as<SetPortParamFn>(byOrdinal(m, 1));
  api.OpenPort = as<ChannelFn>(byOrdinal(m, 2));
  api.ClosePort = as<ChannelFn>(byOrdinal(m, 3));
  api.GetInputDataCount = as<ChannelFn>(byOrdinal(m, 4));
  api.SendData = as<DataFn>(byOrdinal(m, 5));
  api.ReceiveData = as<DataFn>(byOrdinal(m, 6));
  api.GetFeedback = as<TextFn>(byOrdinal(m, 7));
  api.GetPortStatus = as<ChannelFn>(byOrdinal(m, 8));
  api.GetXferStatus = as<ChannelFn>(byOrdinal(m, 9));
  api.GetLineStatus = as<ChannelFn>(byOrdinal(m, 10));
  api.EscapeCommFunc = as<ChannelIntFn>(byOrdinal(m, 29));
  api.GetCommStatus = as<ChannelOutFn>(byOrdinal(m, 30));
  api.XferStart = as<ChannelFn>(byOrdinal(m, 11));
  api.XferSetParam = as<XferParamFn>(byOrdinal(m, 12));
  api.XferStop = as<ChannelFn>(byOrdinal(m, 13));
  api.XferSetWorkDir = as<ChannelTextFn>(byOrdinal(m, 21));
  api.XferClearAllFiles = as<ChannelFn>(byOrdinal(m, 22));
  api.XferAddFile = as<ChannelTextFn>(byOrdinal(m, 23));
  api.XferSetDstFile = as<ChannelTextFn>(byOrdinal(m, 24));
  api.XferGetCurrFileSize = as<ChannelFn>(byOrdinal(m, 25));
  api.XferGetCurrBytes = as<ChannelFn>(byOrdinal(m, 26));
  api.XferGetCurrFileName = as<TextFn>(byOrdinal(m, 27));
  api.DropCall = as<ChannelFn>(byOrdinal(m, 20));
  api.InitTAPI = as<NoArgFn>(byOrdinal(m, 14));
  api.CloseTAPI = as<NoArgFn>(byOrdinal(m, 28));
  api.GetModemCount = as<NoArgFn>(byOrdinal(m, 15));
  return api;
}

}  // namespace wine_tests
