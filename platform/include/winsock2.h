// Windows sockets: here the POSIX resolver and address functions
// (gethostname, gethostbyname, inet_ntoa, hostent, in_addr) under their own
// names, plus WSAStartup/WSACleanup, which have nothing to set up.
#ifndef QV_PLATFORM_WINSOCK2_H
#define QV_PLATFORM_WINSOCK2_H

#include <windows.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;

// Fills `data` (when non-null) with the requested version; returns 0.
EXTERN_C int WINAPI WSAStartup(WORD versionRequested, LPWSADATA data);
// Returns 0.
EXTERN_C int WINAPI WSACleanup(void);

#endif  // QV_PLATFORM_WINSOCK2_H
