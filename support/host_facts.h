#ifndef QV_SUPPORT_HOST_FACTS_H
#define QV_SUPPORT_HOST_FACTS_H

#include <cstdint>
#include <list>
#include <string>

// Facts about the machine and its files, and small text helpers. The host
// name, the local address and the OS version text are looked up once per
// process and kept; everything else keeps no state. Safe from any thread.
// The socket library must already be initialised in the process.

// The host's name. Throws QVException "Unable to determine host name".
std::string hostName();

// The first non-loopback IPv4 address the host name resolves to, in network
// byte order; 0 when there is none (then nothing is kept and the next call
// looks again). Throws what hostName() throws, and QVException
// "Unable to do local host name lookup" when the name does not resolve.
uint32_t localAddress();

// The walk behind localAddress(): the first entry of a null-terminated list
// of 4-byte network-order IPv4 addresses that is not a loopback address
// (127.0.0.0/8); 0 when there is none or the list is null.
uint32_t firstNonLoopbackAddress(char* const* addressList);

// out = the address (network byte order) in dotted decimal.
void addressText(uint32_t address, std::string& out);

// The calling thread sleeps seconds * 1000 ms on the process clock.
void sleepSeconds(int seconds);

// Appends to names every entry of directory matching prefix + "*" + suffix,
// in the order the directory search delivers them (directories included,
// nothing sorted). No match or a missing directory leaves names unchanged.
void listFiles(const std::string& directory, const std::string& prefix,
               const std::string& suffix, std::list<std::string>& names);

// "WinNT 5.0.2195 <service pack>" style text of the running system. Empty
// (and not kept) when the version cannot be queried.
std::string osVersionText();

// out = a new GUID as 36 lower-case characters in groups 8-4-4-4-12.
// Throws the HRESULT (as an HRESULT value) when no GUID can be made.
void newGuidText(std::string& out);

// False only when the path is known not to exist; a path that cannot be
// tested for another reason counts as existing.
bool fileExists(const std::string& path);

// Bytes free to the caller on the volume holding directory, capped at
// 4294967295; 0 when the query fails.
uint32_t freeDiskSpace(const std::string& directory);

// Cuts trailing white space in place and returns the first character that
// is not white space. A null text gives null.
char* trimSpace(char* text);

// out = value in decimal.
void intToText(int value, std::string& out);

#endif
