/*
 * QuillonWin32: serial communications on eight independent channels.
 *
 * Conventions
 *   - Every function returns a 32-bit integer: 1 for success, 0 for refusal or
 *     failure, or a status code where the comment says so. Nothing throws.
 *   - "channel" is a channel number 0 to 7; only its low 16 bits count, so
 *     65536 names channel 0. An invalid channel leaves the text
 *     "Communication channel ID is not valid." in the general feedback text.
 *   - Every failure leaves a message in the channel's feedback text (300 bytes)
 *     or in the general feedback text (100 bytes); GetFeedback fetches and
 *     empties it. A message replaces the previous one whole.
 *   - Texts are NUL-terminated 8-bit strings. Buffers you pass must hold the
 *     sizes given below; the library does not check sizes.
 *   - Null pointers: a null text is the empty text (VB6 and VBA pass an
 *     unassigned String so). A null out-argument, or a null buffer that the
 *     function would fill or read bytes from, makes it return 0 with the
 *     message "<Function>: the argument <name> is a null pointer." and do
 *     nothing else (the message goes to the channel's feedback text; to the
 *     general text for GetFeedback, GetModemName and GetModemPort). A null
 *     buffer with a size of 0 is fine. An invalid channel is said first.
 *
 * Threads
 *   Call any function from any thread, several at once included. The calls
 *   that change a channel (settings, OpenPort, ClosePort, XferStart, XferStop,
 *   MakeCall, WaitForCall, DropCall, the raw-data functions) run one after the
 *   other on that channel: one that comes while another runs waits for it (at
 *   most that call's own time: 500 ms for a port's queued bytes or a cancel
 *   sequence, a moment for a stop), so that two threads ending one transfer
 *   find it ended once. Channels never wait for one another. The getters
 *   (GetXferStatus, GetPortStatus, GetLineStatus, XferGetCurrFileName,
 *   XferGetCurrFileSize, XferGetCurrBytes, GetFeedback, GetModemCount) never
 *   wait (but on Linux, a connected call's port delivered inside them, see
 *   below, waits for a call in progress on its channel); GetInputDataCount
 *   answers 0 while another call opens, closes or uses the channel's port.
 *   A file transfer runs on two threads of its own (worker and watchdog).
 *   While it runs, poll the getters; XferStop and ClosePort end it. The
 *   raw data is the transfer's meanwhile: SendData and ReceiveData move
 *   nothing (0 bytes, with a message), GetInputDataCount counts the port's
 *   queue alone.
 *   Telephony events are delivered on the thread that called InitTAPI: on
 *   Windows while it processes its window messages; on Linux inside that
 *   thread's calls of GetLineStatus, GetPortStatus, GetInputDataCount,
 *   MakeCall, WaitForCall, DropCall and CloseTAPI.
 *
 * Unloading (FreeLibrary on Windows, dlclose on Linux)
 *   A transfer that runs when the library is unloaded is not stopped: it goes
 *   on to its own end (done, failed, or given up after 120 s of silence from
 *   the peer) with nobody to poll it, and only then is the library's code
 *   unmapped; a LoadLibrary (dlopen) before then finds the library as it was,
 *   the transfer still running. To end a transfer first, call XferStop or
 *   ClosePort. Once no transfer runs, the unload closes every port still open
 *   (bytes already handed over get up to 500 ms to leave, as with ClosePort)
 *   and everything else the library made, so load and unload cycles leave
 *   nothing behind. A telephony session is best ended with CloseTAPI first.
 *   On Windows one still running keeps the library loaded, since the line
 *   service calls into it, until CloseTAPI (load the library again to call
 *   it); on Linux the unload ends it, closing the modems' ports without
 *   hanging up first. At process exit the library does nothing on Windows;
 *   on Linux it closes its ports as at an unload, unless a transfer runs.
 *
 * Transfer status (GetXferStatus): 0 none, 1 failed, 2 started, 3 file begun,
 *   4 progress, 5 file done, 6 complete, 255 ready, 10 invalid channel.
 * Line status (GetLineStatus): 0 unset, 1 answering, 2 proceeding,
 *   3 connected, 4 disconnected, 5 busy, 65535 no call, 10 invalid channel.
 * Protocols (XferSetParam): 0 XModem, 1 XModem-CRC, 2 XModem-1K, 3 YModem,
 *   4 YModem-G, 5 ZModem, any other value Kermit. Directions: 1 upload,
 *   2 download.
 * The codes have names below; the functions take and return plain ints.
 */
#ifndef QUILLONWIN32_H
#define QUILLONWIN32_H

#if defined(_WIN32)
#define QUILLON_CALL __stdcall
#define QUILLON_API
#else
#define QUILLON_CALL
#define QUILLON_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codes ---------------------------------------------------------------- */

/* GetXferStatus. */
enum QuillonXferStatus {
  XferStatusNone = 0,
  XferStatusFailed = 1,    /* refused, failed, cancelled, given up or stopped */
  XferStatusStarted = 2,   /* waiting for or agreeing with the peer */
  XferStatusFileBegun = 3, /* a file is open; its name and size are set */
  XferStatusProgress = 4,  /* file data is moving */
  XferStatusFileDone = 5,  /* the current file is complete and closed */
  XferStatusComplete = 6,  /* the whole transfer is complete */
  XferStatusBadChannel = 10,
  XferStatusReady = 255    /* parameters set, or port closed; no transfer since */
};

/* GetLineStatus. */
enum QuillonLineStatus {
  LineStatusUnset = 0,
  LineStatusAnswering = 1,
  LineStatusProceeding = 2,
  LineStatusConnected = 3,
  LineStatusDisconnected = 4,
  LineStatusBusy = 5,
  LineStatusBadChannel = 10,
  LineStatusNoCall = 65535
};

/* GetPortStatus. */
enum QuillonPortStatus { PortStatusClosed = 0, PortStatusOpen = 1, PortStatusBadChannel = 2 };

/* XferSetParam: the protocol (any value from 6 up is Kermit) and the direction. */
enum QuillonXferProtocol {
  XferProtocolXmodem = 0, /* 128-byte blocks, 8-bit checksum; one file */
  XferProtocolXmodemCrc = 1,
  XferProtocolXmodem1k = 2,
  XferProtocolYmodem = 3, /* batches */
  XferProtocolYmodemG = 4,
  XferProtocolZmodem = 5,
  XferProtocolKermit = 6
};
enum QuillonXferDirection { XferUpload = 1, XferDownload = 2 };

/* SetPortParam: parity, stop bits and flow control. */
enum QuillonParity { ParityNone = 0, ParityOdd = 1, ParityEven = 2, ParityMark = 3, ParitySpace = 4 };
enum QuillonStopBits { StopBitsOne = 0, StopBitsOneAndHalf = 1, StopBitsTwo = 2 };
enum QuillonFlowControl {
  FlowKeepPort = 0, /* any value but 1 and 2: the port's own flow settings stay */
  FlowXonXoff = 1,
  FlowRtsCts = 2
};

/* EscapeCommFunc's function codes and GetCommStatus's modem-status bits. */
enum QuillonEscapeFunction {
  EscapeSetXoff = 1,
  EscapeSetXon = 2,
  EscapeSetRts = 3,
  EscapeClrRts = 4,
  EscapeSetDtr = 5,
  EscapeClrDtr = 6,
  EscapeResetDev = 7,
  EscapeSetBreak = 8,
  EscapeClrBreak = 9
};
enum QuillonModemStatus {
  ModemStatusCts = 0x10,
  ModemStatusDsr = 0x20,
  ModemStatusRing = 0x40,
  ModemStatusRlsd = 0x80 /* carrier detect */
};

/* Sizes in bytes, the terminating NUL included: the buffers the caller
 * provides, and the longest texts the library takes. */
enum QuillonTextSize {
  ChannelFeedbackSize = 300, /* GetFeedback, channel 0..7 */
  GeneralFeedbackSize = 100, /* GetFeedback, any other channel value */
  FileNameBufferSize = 100,  /* XferGetCurrFileName */
  ModemPortBufferSize = 10,  /* GetModemPort */
  ModemNameBufferSize = 50,  /* GetModemName */
  PortNameSize = 10,         /* SetPortParam's portName */
  PathSize = 100,            /* XferSetWorkDir, XferAddFile, XferSetDstFile */
  PhoneNumberSize = 104      /* MakeCall */
};

/* ---- Port ---------------------------------------------------------------- */

/* Stores the port settings (nothing is opened). portName: at most 9
 * characters, e.g. "COM1" (on Linux "ttyUSB0", "pts/7"; "COMn" means ttyS(n-1)).
 * byteSize 5..8; stopBits 0 one, 1 one and a half, 2 two; parity 0 none,
 * 1 odd, 2 even, 3 mark, 4 space; flowControl 1 XON/XOFF characters,
 * 2 RTS/CTS handshake, other values keep the port's flow settings.
 * useModem nonzero binds the modem modemIndex (see GetModemCount).
 * Linux only: the name "-" is the program's own standard input and output
 * (a terminal, pipes or sockets), for a transfer helper that a terminal
 * program runs; only raw mode is set there, and put back at ClosePort.
 * Marks the port not open. 1 stored, 0 refused. */
QUILLON_API int QUILLON_CALL SetPortParam(int channel, const char* portName, unsigned int baudRate,
                                          unsigned char byteSize, unsigned char stopBits,
                                          unsigned char parity, unsigned char flowControl,
                                          int useModem, unsigned short modemIndex);
/* Opens and configures the port. 1 open, 0 failed (message says which step). */
QUILLON_API int QUILLON_CALL OpenPort(int channel);
/* Stops a running transfer, closes the port; transfer status becomes 255 and
 * line status 65535. Always 1 for a valid channel. */
QUILLON_API int QUILLON_CALL ClosePort(int channel);
/* 1 open, 0 not open, 2 invalid channel. */
QUILLON_API int QUILLON_CALL GetPortStatus(int channel);

/* ---- Raw data and control lines ------------------------------------------ */

/* Bytes waiting in the port's input queue; 0 when the port is not open. */
QUILLON_API int QUILLON_CALL GetInputDataCount(int channel);
/* Hands length bytes to the port within about 500 ms; *sent receives the
 * count it took, which go out in order. Fewer than length only when the line
 * takes nothing more within that time (flow control, a paused receiver) or is
 * gone; the feedback text then says which, and the caller may hand over the
 * rest again. 1 (0 for an invalid channel or a null pointer). */
QUILLON_API int QUILLON_CALL SendData(int channel, const void* data, unsigned int length,
                                      unsigned int* sent);
/* Reads at most maximum waiting bytes at once into buffer; *received receives
 * the count (0 when nothing waits). 1 (0 for an invalid channel or a null
 * pointer). */
QUILLON_API int QUILLON_CALL ReceiveData(int channel, void* buffer, unsigned int maximum,
                                         unsigned int* received);
/* Control-line function: 1 SETXOFF, 2 SETXON, 3 SETRTS, 4 CLRRTS, 5 SETDTR,
 * 6 CLRDTR, 7 RESETDEV, 8 SETBREAK, 9 CLRBREAK. 1 (0 for an invalid channel). */
QUILLON_API int QUILLON_CALL EscapeCommFunc(int channel, int function);
/* *modemStatus receives the bits 0x10 CTS, 0x20 DSR, 0x40 RING, 0x80 RLSD
 * (carrier detect). 1 (0 for an invalid channel or a null pointer). */
QUILLON_API int QUILLON_CALL GetCommStatus(int channel, int* modemStatus);

/* ---- Feedback ------------------------------------------------------------- */

/* Copies the feedback text of channel 0..7 (any other value: the general
 * text) into buffer (300 bytes; 100 for the general text), stores its length
 * in *length and empties it. 1 (0 for a null pointer: the text stays). */
QUILLON_API int QUILLON_CALL GetFeedback(int channel, char* buffer, int* length);

/* ---- Telephony ------------------------------------------------------------ */

/* Starts the telephony session and lists the data modems. 1 started, 0
 * already running or not possible (general feedback text says why). */
QUILLON_API int QUILLON_CALL InitTAPI(void);
/* Hangs up the bound modems' calls and ends the session. 1 ended, 0 none. */
QUILLON_API int QUILLON_CALL CloseTAPI(void);
/* Number of usable data modems of the last session (0 before the first). */
QUILLON_API int QUILLON_CALL GetModemCount(void);
/* Modem's port name into buffer (10 bytes), length in *length. 1, or 0 for
 * an index at or above the modem count or a null pointer. */
QUILLON_API int QUILLON_CALL GetModemPort(unsigned short modemIndex, char* buffer, int* length);
/* Modem's name into buffer (50 bytes), length in *length. 1, or 0 for an
 * index at or above the modem count or a null pointer. */
QUILLON_API int QUILLON_CALL GetModemName(unsigned short modemIndex, char* buffer, int* length);
/* Dials phoneNumber on the channel's modem. 1 dialling, 0 refused; follow the
 * call with GetLineStatus. */
QUILLON_API int QUILLON_CALL MakeCall(int channel, const char* phoneNumber);
/* Readies the channel for an incoming call on its modem. 1 ready, 0 refused. */
QUILLON_API int QUILLON_CALL WaitForCall(int channel);
/* Closes the channel's port (stopping a transfer) and hangs up. 1 or 0. */
QUILLON_API int QUILLON_CALL DropCall(int channel);
/* Line status code (see the top of this file); 10 for an invalid channel. */
QUILLON_API int QUILLON_CALL GetLineStatus(int channel);

/* ---- File transfer -------------------------------------------------------- */

/* direction 1 upload, 2 download; protocol as listed at the top. Sets the
 * transfer status to 255. 1 (0 for an invalid channel). */
QUILLON_API int QUILLON_CALL XferSetParam(int channel, unsigned char direction,
                                          unsigned char protocol);
/* Folder to send from and receive into (at most 99 characters; one trailing
 * backslash is removed). 1 stored, 0 refused while a transfer runs. */
QUILLON_API int QUILLON_CALL XferSetWorkDir(int channel, const char* folder);
/* Empties the upload list. 1 cleared, 0 refused while a transfer runs. */
QUILLON_API int QUILLON_CALL XferClearAllFiles(int channel);
/* Appends a name (relative to the folder) to the upload list (30 entries;
 * XModem protocols take one). 1 added, 0 refused. */
QUILLON_API int QUILLON_CALL XferAddFile(int channel, const char* fileName);
/* Name under which an XModem download is stored. 1 stored, 0 refused. */
QUILLON_API int QUILLON_CALL XferSetDstFile(int channel, const char* fileName);
/* Checks the settings and starts the transfer threads. 1 started, 0 refused. */
QUILLON_API int QUILLON_CALL XferStart(int channel);
/* Stops a running transfer (status 1); sends nothing to the peer. After a
 * transfer that the library gave up (after 120 s of silence from the peer,
 * or on a fault of its own, such as a file it could not write), the peer is owed the
 * protocol's cancel sequence: until the next XferStart every XferStop sends
 * it (five CAN, sixteen CAN, or a Kermit error packet). After a transfer that
 * completed, that the peer cancelled or ended, or whose line went away, it
 * sends nothing. 1. */
QUILLON_API int QUILLON_CALL XferStop(int channel);
/* Transfer status code (see the top of this file); 10 for an invalid channel. */
QUILLON_API int QUILLON_CALL GetXferStatus(int channel);
/* Name of the current file into buffer (100 bytes), length in *length. 1
 * (0 for an invalid channel or a null pointer). */
QUILLON_API int QUILLON_CALL XferGetCurrFileName(int channel, char* buffer, int* length);
/* Size in bytes of the current file as the protocol knows it. */
QUILLON_API int QUILLON_CALL XferGetCurrFileSize(int channel);
/* Bytes of the current file transferred so far. */
QUILLON_API int QUILLON_CALL XferGetCurrBytes(int channel);

#ifdef __cplusplus
}
#endif

#endif /* QUILLONWIN32_H */
