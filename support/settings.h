#ifndef QV_SUPPORT_SETTINGS_H
#define QV_SUPPORT_SETTINGS_H

#include <cstdint>
#include <functional>
#include <string>

// Every configured value, read once from "qvaudit.cfg" (key = value lines,
// "#" comment lines, case-insensitive keys), with defaults, range checks that
// replace bad numbers and say so, and a probe that the log directory can be
// written. Read-only once loaded; read from any thread without a lock.
class Settings {
public:
    // What load() needs from the outside world; the defaults are the
    // process-wide reportError, hostName and localAddress.
    struct Environment {
        std::function<void(const std::string&)> report;
        std::function<std::string()> hostName;
        std::function<uint32_t()> localAddress;
    };

    static const char* const kDefaultHostLabel;    // "auditlog"
    static const char* const kDefaultDomainSuffix;  // ".quorvel.net"
    static const char* const kFileName;             // "qvaudit.cfg"

    // Gives every field its initial value; reads nothing. LogDir starts as
    // defaultLogDirectory.
    Settings(const std::string& settingsFilePath, const std::string& defaultLogDirectory);
    Settings(const std::string& settingsFilePath, const std::string& defaultLogDirectory,
             Environment environment);

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The process-wide settings, created and loaded on first call from the
    // start-up paths (module directory + "qvaudit.cfg", server directory as
    // default log directory). The object is published to the loading thread
    // before it is loaded, so an error log created during loading finds it;
    // other threads that ask meanwhile wait until loading has finished. If
    // loading fails with anything but a QVException the object is withdrawn
    // and the exception passed on; the next call starts again. Throws
    // QVException while start-up has recorded no module directory.
    static const Settings& instance();

    // The log-directory flag of the process-wide settings; false until they
    // have probed a writable directory. Lock-free: the process-wide error
    // log's gate.
    static bool processLogDirectoryUsable();

    // Reads the file, applies the values, then looks up HostName and
    // LocalAddress. Problems with the file or its values are reported and
    // leave the settings not ready; nothing is thrown for them. A report that
    // fails (the error log cannot be written) changes nothing. Call once.
    void load();

    // The file was read to its end and every value applied, and the log
    // directory is writable.
    bool ready() const { return settingsLoaded_ && logDirectoryUsable_; }
    bool settingsLoaded() const { return settingsLoaded_; }
    // The gate of the error log.
    bool logDirectoryUsable() const { return logDirectoryUsable_; }

    const std::string& settingsFilePath() const { return settingsFilePath_; }
    const std::string& defaultLogDirectory() const { return defaultLogDirectory_; }

    std::string BroadcasterId;
    std::string BroadcasterPassword;  // never put into any message
    std::string LogDir;
    std::string LogServerName;        // with the domain suffix once loaded
    std::string LogServerPort;
    int32_t MaxRecords;
    int32_t MinimumDiskSpace;         // KiB
    int32_t ServerUpdateInterval;     // minutes
    std::string LocalAddress;
    std::string HostName;
    bool VerboseErrors;
    std::string CaFile;               // empty: the receiver's certificate is not verified
    int32_t NetworkTimeout;           // seconds for connect, send and read

private:
    void readFile();
    void applyLogDir(const std::string& configured);
    bool probe(const std::string& directory) const;
    void applyNumber(int32_t given, int32_t& field, const char* name,
                     int32_t low, int32_t high, int32_t fallback);
    void lookUpHost();
    // Hands text to the environment's reporter; a failure of the reporting
    // itself is swallowed.
    void notice(const std::string& text);
    void setLogDirectoryUsable(bool usable);

    std::string settingsFilePath_;
    std::string defaultLogDirectory_;
    Environment environment_;
    bool settingsLoaded_ = false;
    bool logDirectoryUsable_ = false;
    bool processWide_ = false;  // mirrors logDirectoryUsable_ into the process-wide flag
};

#endif
