// The host stand-in for the few Win32 communications calls and types the library uses.
// Types have Windows' widths and layout, so the library compiles unchanged against either side.
#pragma once
#include <stdint.h>

typedef void* HANDLE;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef const char* LPCSTR;
// The structure is left incomplete: a pointer can be passed and tested for null, but its fields
// cannot be reached.
typedef struct SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define WINAPI
#define TRUE 1
#define FALSE 0
// A failed open gives this value and not null, so callers must compare with it.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x80u

#define SETRTS 3u
#define CLRRTS 4u
#define SETDTR 5u
#define CLRDTR 6u

#define DTR_CONTROL_DISABLE 0u
#define DTR_CONTROL_ENABLE 1u
#define DTR_CONTROL_HANDSHAKE 2u
#define RTS_CONTROL_DISABLE 0u
#define RTS_CONTROL_ENABLE 1u
#define RTS_CONTROL_HANDSHAKE 2u
#define RTS_CONTROL_TOGGLE 3u

#define NOPARITY 0u
#define ONESTOPBIT 0u
#define ONE5STOPBITS 1u
#define TWOSTOPBITS 2u

typedef struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

// Flags in Windows' order, lowest bit first.
typedef struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    // The bit fields from here to fDummy2 add up to 32 bits, so they fill the one DWORD at offset
    // 8 and wReserved falls at offset 12. A changed width must be made up in fDummy2.
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    // Three words at 12 to 17, eight single bytes at 18 to 25 and this word make 28 bytes with no
    // padding.
    WORD wReserved1;
} DCB, *LPDCB;

#ifdef __cplusplus
extern "C" {
#endif

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL WINAPI SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
BOOL WINAPI SetCommState(HANDLE file, LPDCB dcb);
BOOL WINAPI EscapeCommFunction(HANDLE file, DWORD function);
BOOL WINAPI ClearCommBreak(HANDLE file);
BOOL WINAPI SetCommBreak(HANDLE file);
BOOL WINAPI CloseHandle(HANDLE object);
// The port's error flags and queues (only the flags here; `stat` is never filled).
typedef struct COMSTAT COMSTAT, *LPCOMSTAT;
BOOL WINAPI ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat);

#ifdef __cplusplus
}
#endif
