#ifndef QV_SUPPORT_ERROR_TEXTS_H
#define QV_SUPPORT_ERROR_TEXTS_H

#include <windows.h>

#include <string>

// out = lead + "  HRESULT error condition : 0x" + hr in upper-case hex
// ("%X": no leading zeros, the 32-bit pattern of hr).
void formatHResult(const std::string& lead, HRESULT hr, std::string& out);

// formatHResult with the lead "Unknown HRESULT error". No system text is
// looked up; every HRESULT gets the same lead.
void describeHResult(HRESULT hr, std::string& out);

// describeHResult, then reportError with the result. May raise what
// reportError raises (std::bad_alloc when the error log cannot be opened).
void reportHResult(HRESULT hr);

// The fixed messages several parts of the system report. Each returns a
// text with static lifetime.
const char* encryptionSetupFailedText();      // "Cound not create algorithm object for encryption."
const char* decryptionSetupFailedText();      // "Could not create algorithm object for decryption."
const char* broadcasterIdNotSetText();        // "Error in qvaudit.cfg.  Field BroadcasterId is not set"
const char* broadcasterPasswordNotSetText();  // "Error in qvaudit.cfg.  Field BroadcasterPassword is not set"
const char* lowMemoryText();                  // "Low memory!"
const char* hresultConditionText();           // "  HRESULT error condition : 0x"
const char* unhandledExceptionText();         // "Unhandled exception"
const char* diskSpaceLowText();               // "Disk space getting low, no longer logging client information"

#endif
