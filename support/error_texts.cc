/*
 * Builds HRESULT report texts and hands them to the error log, and returns the fixed message texts
 * as static strings.
 */
#include "support/error_texts.h"

#include "support/error_log.h"

#include <cstdint>
#include <cstdio>

void formatHResult(const std::string& lead, HRESULT hr, std::string& out) {
    // The 32-bit pattern, whatever the width of HRESULT's underlying type:
    // a negative value must print as eight digits, not sixteen.
    char digits[16];
    // E_FAIL prints as 80004005: the double cast keeps only the low 32 bits, so a negative HRESULT
    // never sign-extends.
    std::snprintf(digits, sizeof digits, "%X",
                  static_cast<unsigned int>(static_cast<uint32_t>(hr)));
    // out is replaced, not appended to.
    out = lead;
    out += hresultConditionText();
    out += digits;
}

void describeHResult(HRESULT hr, std::string& out) {
    formatHResult("Unknown HRESULT error", hr, out);
}

void reportHResult(HRESULT hr) {
    std::string text;
    describeHResult(hr, text);
    // Anything reportError raises passes straight out to the caller.
    reportError(text);
}

// Each text is a literal, so the pointers stay valid for the whole process.
const char* encryptionSetupFailedText() { return "Cound not create algorithm object for encryption."; }
const char* decryptionSetupFailedText() { return "Could not create algorithm object for decryption."; }
const char* broadcasterIdNotSetText() { return "Error in qvaudit.cfg.  Field BroadcasterId is not set"; }
const char* broadcasterPasswordNotSetText() {
    return "Error in qvaudit.cfg.  Field BroadcasterPassword is not set";
}
const char* lowMemoryText() { return "Low memory!"; }
const char* hresultConditionText() { return "  HRESULT error condition : 0x"; }
const char* unhandledExceptionText() { return "Unhandled exception"; }
const char* diskSpaceLowText() { return "Disk space getting low, no longer logging client information"; }
