// The installer's own custom actions (qvaudit_setup.dll, carried in the
// package's Binary table, never installed): writing qvaudit.cfg from the
// installer's properties, and removing the settings files on uninstall.
//
//   PrepareSettings  immediate, after CostFinalize. Checks the properties and
//                    hands the file's text to WriteSettings, or refuses the
//                    install with a message before anything has changed.
//                    Without properties, an existing qvaudit.cfg is handed on
//                    as it is (an upgrade or a repair); qvblock.cfg is handed
//                    on whenever it exists. On an uninstall that is not part of
//                    an upgrade, hands the program folder to RemoveSettings.
//   WriteSettings    deferred, as the system, after InstallFiles: writes the
//                    files (each a temporary renamed over it) and makes LOGDIR.
//                    So the settings survive an upgrade even where the older
//                    product's removal does not learn that it is one (Wine's
//                    RemoveExistingProducts does not tell it).
//   ForgetSettings   immediate, right after WriteSettings was scheduled (which
//                    keeps its own copy of the text): empties the property.
//   RemoveSettings   deferred, as the system, before RemoveFiles: deletes
//                    qvaudit.cfg and qvblock.cfg so that the folder can go; the
//                    log directory and its files stay, and the log says so.
//
// PASSWORD and the data of WriteSettings are listed in MsiHiddenProperties and
// WriteSettings hides its target, so the password reaches no installer log.
// Both properties are also emptied once used, for installers that log every
// property at the end regardless (Wine's does).
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

namespace {

struct Setting {
    const wchar_t* property;
    const char* key;      // as written into qvaudit.cfg
    bool required;
    enum Kind { Text, Port, Number, Boolean } kind;
};

const Setting kSettings[] = {
    {L"BROADCASTERID", "BroadcasterId", true, Setting::Text},
    {L"PASSWORD", "Password", true, Setting::Text},
    {L"LOGSERVERNAME", "LogServerName", true, Setting::Text},
    {L"LOGSERVERPORT", "LogServerPort", true, Setting::Port},
    {L"LOGDIR", "LogDir", false, Setting::Text},
    {L"MAXRECORDS", "MaxRecords", false, Setting::Number},
    {L"MINIMUMDISKSPACE", "MinimumDiskSpace", false, Setting::Number},
    {L"SERVERUPDATEINTERVAL", "ServerUpdateInterval", false, Setting::Number},
    {L"NETWORKTIMEOUT", "NetworkTimeout", false, Setting::Number},
    {L"VERBOSEERRORS", "VerboseErrors", false, Setting::Boolean},
    {L"CAFILE", "CaFile", false, Setting::Text},
};

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    DWORD size = 0;
    wchar_t empty[1] = {0};
    if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return std::wstring();
    std::vector<wchar_t> value(size + 1);
    size = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return std::wstring();
    return std::wstring(value.data(), size);
}

// Writes text into the installer's log; with error, also fails the install
// with that text as its message (shown, or logged under /qn).
void say(MSIHANDLE install, const std::wstring& text, INSTALLMESSAGE kind = INSTALLMESSAGE_INFO) {
    PMSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, text.c_str());
    MsiProcessMessage(install, kind, record);
}

// The settings file's lines are in the system's ANSI code page, as the
// module reads them.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

bool fileExists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The bytes of a small file; false when it cannot be read.
bool readFile(const std::wstring& path, std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    text.assign(1024 * 1024, '\0');
    DWORD read = 0;
    bool ok = ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr) != 0;
    CloseHandle(file);
    text.resize(read);
    return ok;
}

// Writes text to path through a temporary renamed over it.
bool writeFile(const std::wstring& path, const std::string& text) {
    std::wstring temporary = path + L".new";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE &&
              WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    if (file != INVALID_HANDLE_VALUE) ok = CloseHandle(file) && ok;
    if (!ok || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

std::wstring withSlash(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

// Why value cannot stand for setting, or "" when it can.
std::wstring problem(const Setting& setting, const std::wstring& value) {
    if (value.find_first_of(L"\r\n") != std::wstring::npos) return L"holds a line break";
    bool digits = !value.empty() && value.find_first_not_of(L"0123456789") == std::wstring::npos;
    switch (setting.kind) {
    case Setting::Port:
        if (!digits || value.size() > 5 || std::stoul(value) < 1 || std::stoul(value) > 65535)
            return L"is not a port number (1 to 65535)";
        break;
    case Setting::Number:
        if (!digits || value.size() > 9) return L"is not a whole number";
        break;
    case Setting::Boolean:
        if (value != L"true" && value != L"false") return L"is neither true nor false";
        break;
    case Setting::Text:
        break;
    }
    return std::wstring();
}

UINT prepare(MSIHANDLE install) {
    std::wstring folder = withSlash(property(install, L"INSTALLFOLDER"));
    if (property(install, L"REMOVE") == L"ALL") {
        // An upgrade removes the older product first: its settings stay for
        // the newer one.
        if (property(install, L"UPGRADINGPRODUCTCODE").empty()) MsiSetPropertyW(install, L"RemoveSettings", folder.c_str());
        return ERROR_SUCCESS;
    }
    // Every value is read before anything can fail, and the password is
    // emptied at once, so that no outcome leaves it in the properties.
    std::vector<std::wstring> values;
    for (const Setting& setting : kSettings) values.push_back(property(install, setting.property));
    MsiSetPropertyW(install, L"PASSWORD", L"");
    std::wstring missing;
    std::wstring wrong;
    bool anyGiven = false;
    std::string text = "# Written by the installer from its properties; msiexec /i with them again rewrites it.\r\n";
    for (size_t i = 0; i < values.size(); ++i) {
        const Setting& setting = kSettings[i];
        const std::wstring& value = values[i];
        if (value.empty()) {
            if (setting.required) missing += (missing.empty() ? L"" : L", ") + std::wstring(setting.property);
            continue;
        }
        anyGiven = true;
        std::wstring why = problem(setting, value);
        if (!why.empty()) {
            wrong += (wrong.empty() ? L"" : L"; ") + std::wstring(setting.property) + L" " + why;
            continue;
        }
        text += std::string(setting.key) + " = " + narrow(value) + "\r\n";
    }
    std::string existing;
    bool keep = !anyGiven && fileExists(folder + L"qvaudit.cfg");
    if (keep && !readFile(folder + L"qvaudit.cfg", existing)) {
        say(install, L"The Quorvel audit plug-in cannot be upgraded: " + folder + L"qvaudit.cfg cannot be read.",
            INSTALLMESSAGE_ERROR);
        return ERROR_INSTALL_FAILURE;
    }
    if (keep) {
        say(install, L"qvaudit_setup: no settings given; the existing " + folder + L"qvaudit.cfg is kept.");
        text = existing;
    } else if (!missing.empty() || !wrong.empty()) {
        std::wstring message = L"The Quorvel audit plug-in cannot be configured: qvaudit.cfg needs the properties "
                               L"BROADCASTERID, PASSWORD, LOGSERVERNAME and LOGSERVERPORT";
        if (!missing.empty()) message += L" (missing: " + missing + L")";
        if (!wrong.empty()) message += L" (" + wrong + L")";
        message += L". Nothing was installed.";
        say(install, message, INSTALLMESSAGE_ERROR);
        return ERROR_INSTALL_FAILURE;
    }
    std::string block;
    bool haveBlock = readFile(folder + L"qvblock.cfg", block);
    std::wstring settingsText = widen(text);
    std::wstring blockText = widen(block);
    std::wstring data = folder + L"\n" + property(install, L"LOGDIR") + L"\n" + std::to_wstring(settingsText.size()) +
                        L"\n" + (haveBlock ? L"1" : L"0") + L"\n" + settingsText + blockText;
    if (MsiSetPropertyW(install, L"WriteSettings", data.c_str()) != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    return ERROR_SUCCESS;
}

// CustomActionData of WriteSettings: the folder, LOGDIR, the length of the
// settings text and whether a block list follows it, one a line; then the
// settings text and the block list's text.
UINT write(MSIHANDLE install) {
    std::wstring data = property(install, L"CustomActionData");
    // Windows refuses this in a deferred action; Wine would log it otherwise.
    MsiSetPropertyW(install, L"CustomActionData", L"");
    std::vector<std::wstring> fields;
    size_t at = 0;
    while (fields.size() < 4) {
        size_t end = data.find(L'\n', at);
        if (end == std::wstring::npos) break;
        fields.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    size_t length = fields.size() == 4 ? std::wcstoul(fields[2].c_str(), nullptr, 10) : 0;
    if (fields.size() != 4 || length > data.size() - at) {
        say(install, L"qvaudit_setup: the settings to write did not arrive", INSTALLMESSAGE_ERROR);
        return ERROR_INSTALL_FAILURE;
    }
    const std::wstring& folder = fields[0];
    const std::wstring& logDir = fields[1];
    if (!logDir.empty() && !CreateDirectoryW(logDir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        say(install, L"qvaudit_setup: the log directory " + logDir + L" cannot be made", INSTALLMESSAGE_ERROR);
        return ERROR_INSTALL_FAILURE;
    }
    std::wstring failed;
    if (!writeFile(folder + L"qvaudit.cfg", narrow(data.substr(at, length)))) failed = folder + L"qvaudit.cfg";
    if (fields[3] == L"1" && !writeFile(folder + L"qvblock.cfg", narrow(data.substr(at + length))))
        failed = folder + L"qvblock.cfg";
    if (!failed.empty()) {
        say(install, L"qvaudit_setup: " + failed + L" cannot be written", INSTALLMESSAGE_ERROR);
        return ERROR_INSTALL_FAILURE;
    }
    say(install, L"qvaudit_setup: wrote the settings in " + folder);
    return ERROR_SUCCESS;
}

// The LogDir line of the settings file at path, or "" when it has none.
std::wstring configuredLogDir(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::wstring();
    std::string text(64 * 1024, '\0');
    DWORD read = 0;
    ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(file);
    text.resize(read);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        key.erase(key.find_last_not_of(" \t") + 1);
        key.erase(0, key.find_first_not_of(" \t"));
        if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, key.c_str(), -1, "LogDir", -1) != CSTR_EQUAL) continue;
        std::string value = line.substr(equals + 1);
        value.erase(value.find_last_not_of(" \t\r") + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return widen(value);
    }
    return std::wstring();
}

UINT remove(MSIHANDLE install) {
    std::wstring folder = property(install, L"CustomActionData");
    if (folder.empty()) return ERROR_SUCCESS;
    std::wstring logDir = configuredLogDir(folder + L"qvaudit.cfg");
    DeleteFileW((folder + L"qvaudit.cfg").c_str());
    DeleteFileW((folder + L"qvblock.cfg").c_str());
    say(install, L"The Quorvel audit plug-in is removed. Its log directory " +
                     (logDir.empty() ? std::wstring(L"(the media server's folder)") : logDir) +
                     L" is kept with the log files still waiting for upload and QuorvelLog.error.",
        INSTALLMESSAGE_WARNING);
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" UINT __stdcall PrepareSettings(MSIHANDLE install) {
    try {
        return prepare(install);
    } catch (...) {
        return ERROR_INSTALL_FAILURE;
    }
}

extern "C" UINT __stdcall WriteSettings(MSIHANDLE install) {
    try {
        return write(install);
    } catch (...) {
        return ERROR_INSTALL_FAILURE;
    }
}

extern "C" UINT __stdcall ForgetSettings(MSIHANDLE install) {
    try {
        MsiSetPropertyW(install, L"WriteSettings", L"");
    } catch (...) {
    }
    return ERROR_SUCCESS;
}

extern "C" UINT __stdcall RemoveSettings(MSIHANDLE install) {
    try {
        return remove(install);
    } catch (...) {
        // The uninstall goes on; only the settings files may be left.
        return ERROR_SUCCESS;
    }
}
