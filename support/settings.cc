/*
 * Reads the key = value settings file line by line, keeps each recognised value in a local, and
 * applies them to the public fields only after the whole file has been read, in a fixed order: log
 * directory, identity, password, server name and port, then the numbers with range checks. A
 * QVException raised while reading or applying stops the rest and goes to the environment's
 * reporter through notice(), so the object keeps its defaults and settingsLoaded_ stays false;
 * host facts are looked up afterwards either way. instance() builds one process-wide object under
 * a recursive lock, publishing it to the loading thread before load() and to all threads once
 * load() returns. Only that object mirrors its log-directory flag into the lock-free global flag.
 */
#include "support/settings.h"

#include "support/error_log.h"
#include "support/error_texts.h"
#include "support/host_facts.h"
#include "support/path.h"
#include "support/qv_exception.h"
#include "support/startup_paths.h"
#include "support/timed_lock.h"

#include <windows.h>
#include <share.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const Settings::kDefaultHostLabel = "auditlog";
const char* const Settings::kDefaultDomainSuffix = ".quorvel.net";
const char* const Settings::kFileName = "qvaudit.cfg";

namespace {

// Creation of the process-wide settings is serialised by a recursive lock:
// the loading thread re-enters it when a report made while loading creates
// the error log, and every other thread waits until loading has finished.
// It is never taken while the error log's lock is held.
TimedLock& creationLock() {
    static TimedLock* lock = new TimedLock();  // never destroyed: worker threads outlive static destructors
    return *lock;
}

// Read only while creationLock is held; it lets the loading thread, re-entering instance() through
// the recursive lock, get the half-loaded object instead of creating a second one.
std::atomic<Settings*> g_published{nullptr};  // from publication on, for the loading thread
// Read without the lock and set only after load() has returned, so a lock-free reader never sees a
// half-loaded object.
std::atomic<Settings*> g_loaded{nullptr};     // once loaded, for everyone
// Written only by the process-wide object through setLogDirectoryUsable and read lock-free by
// processLogDirectoryUsable; false before the first probe and after any failed one.
std::atomic<bool> g_logDirectoryUsable{false};

// Created and removed again in each directory that probe() tests.
const char kProbeFileName[] = "qv.tmp";
// Lowercase because keys are compared after lowercasing, and startsWithPasswordKey compares
// lowercased input against it.
const char kPasswordKey[] = "password";

// Binds the environment to the process-wide reporting and host-fact functions; the lambdas call
// them at each use.
Settings::Environment processEnvironment() {
    Settings::Environment environment;
    environment.report = [](const std::string& text) { reportError(text); };
    environment.hostName = [] { return hostName(); };
    environment.localAddress = [] { return localAddress(); };
    return environment;
}

// Closes the file on every way out of readFile, including each throw from the reading loop.
class FileCloser {
public:
    explicit FileCloser(FILE* file) : file_(file) {}
    ~FileCloser() {
        if (file_) std::fclose(file_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    FILE* file_;
};

// trimSpace takes a writable char pointer, so it works on a copy; for an empty text &copy[0]
// points at the terminating NUL.
std::string trimmed(const std::string& text) {
    std::string copy = text;
    return std::string(trimSpace(&copy[0]));
}

// Like atoi, but a number beyond the 32-bit range is held at its bound
// instead of wrapping into some unrelated value.
int32_t toNumber(const std::string& text) {
    // strtoll stops at the first non-digit and gives 0 when there is none: "12abc" yields 12, and
    // "abc" yields 0, which applyNumber then reports as too low.
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    // Example: 4294967496 wrapped modulo 2^32 would become 200, an in-range value accepted without
    // notice; held at INT32_MAX it is reported as too high and becomes the upper bound.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Accepts 1 to 128 characters, each printable ASCII from space to tilde; tab, DEL and bytes above
// 0x7E are refused. Used for both the identity and the password.
bool validIdentity(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Whether a line as read begins with the password key. The quoted line of
// a read error must not carry the password.
bool startsWithPasswordKey(const char* line) {
    while (*line && std::isspace(static_cast<unsigned char>(*line))) ++line;
    // Compares exactly as many characters as the key has; a shorter line reaches its NUL, which
    // matches no key character, so the loop stops there. Anything may follow the key, so "password
    // xyz" without an equals sign also counts.
    for (const char* key = kPasswordKey; *key; ++key, ++line)
        if (std::tolower(static_cast<unsigned char>(*line)) != *key) return false;
    return true;
}

// Returns the line unchanged unless it is secret. Otherwise it keeps only the leading blanks and
// the key as written and masks the rest: "  PASSWORD abc\n" becomes "  PASSWORD ********\n". A
// continuation chunk of a cut password line has no key and becomes "********", plus its newline if
// it had one.
std::string quotedLine(const char* line, bool secret) {
    if (!secret) return line;
    size_t length = std::strlen(line);
    bool lineEnd = length > 0 && line[length - 1] == '\n';
    std::string quote;
    if (startsWithPasswordKey(line)) {
        const char* key = line;
        while (std::isspace(static_cast<unsigned char>(*key))) ++key;
        // The length comes from kPasswordKey because startsWithPasswordKey matched exactly that
        // many characters after the blanks.
        quote.assign(line, key + std::strlen(kPasswordKey) - line);
    }
    quote += quote.empty() ? "********" : " ********";
    if (lineEnd) quote += '\n';
    return quote;
}

}  // namespace

// Delegates with the process-wide environment, so notices go to reportError.
Settings::Settings(const std::string& settingsFilePath, const std::string& defaultLogDirectory)
    : Settings(settingsFilePath, defaultLogDirectory, processEnvironment()) {}

// These defaults are what readFile keeps for absent keys and what a failed load leaves;
// LogServerName has no domain suffix until readFile completes.
Settings::Settings(const std::string& settingsFilePath, const std::string& defaultLogDirectory,
                   Environment environment)
    : LogDir(defaultLogDirectory),
      LogServerName(kDefaultHostLabel),
      LogServerPort("443"),
      MaxRecords(200),
      MinimumDiskSpace(2000),
      ServerUpdateInterval(15),
      VerboseErrors(false),
      NetworkTimeout(60),
      settingsFilePath_(settingsFilePath),
      defaultLogDirectory_(defaultLogDirectory),
      environment_(std::move(environment)) {}

// Takes the lock only until loading has finished; after that every call returns from the atomic
// g_loaded.
const Settings& Settings::instance() {
    if (Settings* settings = g_loaded.load(std::memory_order_acquire)) return *settings;
    TimedLock::Guard guard(creationLock());
    // Reached with the lock held: the loading thread re-entering through the recursive lock, or a
    // thread that waited while loading ran, finds the object here.
    if (Settings* settings = g_published.load(std::memory_order_acquire)) return *settings;
    std::string home = moduleDirectory();
    if (home.empty()) throw QVException("The plug-in directory is not known yet");
    Settings* settings = new Settings(joinPath(home, kFileName), serverDirectory());
    // Makes this object the one whose log-directory flag feeds the global flag.
    settings->processWide_ = true;
    // Must come before load(), so a re-entrant instance() during loading returns this object from
    // the check above.
    g_published.store(settings, std::memory_order_release);
    try {
        settings->load();
    } catch (...) {
        g_published.store(nullptr, std::memory_order_release);
        delete settings;
        throw;
    }
    g_loaded.store(settings, std::memory_order_release);
    return *settings;
}

bool Settings::processLogDirectoryUsable() { return g_logDirectoryUsable.load(std::memory_order_acquire); }

// Every probe result passes through here, so the global flag follows the latest probe of the
// process-wide object.
void Settings::setLogDirectoryUsable(bool usable) {
    logDirectoryUsable_ = usable;
    if (processWide_) g_logDirectoryUsable.store(usable, std::memory_order_release);
}

void Settings::load() {
    // lookUpHost runs even when readFile gave up, because readFile reports its QVExceptions
    // instead of throwing them.
    readFile();
    lookUpHost();
}

void Settings::readFile() {
    try {
        // _SH_DENYNO lets other processes keep the file open for reading or writing at the same
        // time.
        FILE* file = _fsopen(settingsFilePath_.c_str(), "r", _SH_DENYNO);
        if (!file) throw QVException("Could not open configuration file " + settingsFilePath_);
        FileCloser closer(file);

        // Values are collected here and applied only after the loop, so a line that stops the
        // reading leaves every field at its prior value.
        std::string logDir, broadcasterId, password, serverName, serverPort, verbose, caFile;
        // -1 marks a number as not given; a file that literally says -1 is treated the same way
        // and keeps the default without a notice.
        int32_t maxRecords = -1, minimumDiskSpace = -1, serverUpdateInterval = -1, networkTimeout = -1;

        char buffer[512];
        bool previousCut = false;
        bool previousSecret = false;
        // fgets returns at most 511 characters per call, so a longer line arrives in several
        // chunks, each handled as its own line.
        while (std::fgets(buffer, sizeof buffer, file)) {
            size_t length = std::strlen(buffer);
            // A chunk that filled the buffer without reaching a newline was cut. Example: a
            // 600-character line yields 511 characters, then the remaining 89 plus the newline.
            bool cut = length == sizeof buffer - 1 && buffer[length - 1] != '\n';
            // A continuation of a cut password line starts with no key, so it inherits its secrecy
            // from the chunk before it.
            bool secret = (previousCut && previousSecret) || startsWithPasswordKey(buffer);
            previousCut = cut;
            previousSecret = secret;

            const char* start = buffer;
            while (*start && std::isspace(static_cast<unsigned char>(*start))) ++start;
            // Blank lines, including one holding only a CR, and lines whose first non-blank
            // character is # are skipped.
            if (*start == '#' || *start == '\0') continue;

            // The first = splits key from value, so a value may itself contain = or #.
            const char* equals = std::strchr(buffer, '=');
            // Throwing here abandons the whole file; nothing gathered so far is applied.
            if (!equals) throw QVException("Error reading cfg line: " + quotedLine(buffer, secret));
            std::string key = trimmed(std::string(buffer, static_cast<size_t>(equals - buffer)));
            std::string value = trimmed(std::string(equals + 1));
            if (key.empty()) throw QVException("Error reading cfg line: " + quotedLine(buffer, secret));
            // Keys match case-insensitively; unknown keys are ignored, and a repeated key replaces
            // the earlier value.
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

            if (key == "logdir") logDir = value;
            else if (key == "broadcasterid") broadcasterId = value;
            else if (key == kPasswordKey) password = value;
            else if (key == "logservername") serverName = value;
            else if (key == "logserverport") serverPort = value;
            else if (key == "verboseerrors") verbose = value;
            else if (key == "cafile") caFile = value;
            else if (key == "maxrecords") maxRecords = toNumber(value);
            else if (key == "minimumdiskspace") minimumDiskSpace = toNumber(value);
            else if (key == "serverupdateinterval") serverUpdateInterval = toNumber(value);
            else if (key == "networktimeout") networkTimeout = toNumber(value);
        }

        // Only the exact text true, after trimming, turns this on; True or TRUE leave it off.
        VerboseErrors = verbose == "true";
        // Applied first, and it may throw, in which case identity, password and all later values
        // keep their defaults. Failures from here on come after the probe, so the log-directory
        // flag already holds its result.
        applyLogDir(logDir);
        if (!validIdentity(broadcasterId)) throw QVException(broadcasterIdNotSetText());
        BroadcasterId = broadcasterId;
        if (!validIdentity(password)) throw QVException(broadcasterPasswordNotSetText());
        BroadcasterPassword = password;
        if (!serverName.empty()) LogServerName = serverName;
        // A bare label names a host inside our domain; a full name or an
        // address already says where to go.
        if (LogServerName.find('.') == std::string::npos) LogServerName += kDefaultDomainSuffix;
        // The port text is taken as is, without checking that it is a number.
        if (!serverPort.empty()) LogServerPort = serverPort;
        // The numbers are applied in this fixed order, so their notices come in this order
        // whatever the order of the file.
        applyNumber(maxRecords, MaxRecords, "MaxRecords", 1, 1000, 200);
        applyNumber(minimumDiskSpace, MinimumDiskSpace, "MinimumDiskSpace", 1000, 500000, 2000);
        applyNumber(serverUpdateInterval, ServerUpdateInterval, "ServerUpdateInterval", 1, 60, 15);
        if (!caFile.empty()) CaFile = caFile;
        applyNumber(networkTimeout, NetworkTimeout, "NetworkTimeout", 1, 600, 60);
        // Set only when every step above finished without throwing.
        settingsLoaded_ = true;
    } catch (const QVException& e) {
        // Only QVException is caught; other exception types propagate to the caller of load().
        notice(e.what());
    }
}

void Settings::notice(const std::string& text) {
    // A notice that cannot be written (the error log is read-only or held by
    // another process) must not change what the settings are: the reading
    // goes on as if it had been written.
    try {
        environment_.report(text);
    } catch (...) {
    }
}

void Settings::applyLogDir(const std::string& configured) {
    // With no logdir key the candidate is the current LogDir, which the constructor set to the
    // default directory.
    const std::string candidate = configured.empty() ? LogDir : configured;
    setLogDirectoryUsable(probe(candidate));
    if (logDirectoryUsable_) {
        LogDir = candidate;
        return;
    }
    // The default is the directory that just failed, so probing it again would change nothing.
    if (candidate == defaultLogDirectory_) throw QVException("Unable to write to log directory");
    setLogDirectoryUsable(probe(defaultLogDirectory_));
    if (!logDirectoryUsable_) throw QVException("Unable to write to log directory");
    LogDir = defaultLogDirectory_;
    // Given after any failed probe of the configured directory, also when it exists but refuses a
    // new file.
    notice("Log directory " + candidate + " does not exist, using " + defaultLogDirectory_ +
                        " instead.");
}

bool Settings::probe(const std::string& directory) const {
    // An empty directory would put the probe, and every log, at the root.
    if (directory.empty()) return false;
    const std::string path = joinPath(directory, kProbeFileName);
    // Creating a real file tests the right to write, not mere existence; the file is removed at
    // once.
    FILE* file = _fsopen(path.c_str(), "w+", _SH_DENYNO);
    if (!file) return false;
    std::fclose(file);
    DeleteFileA(path.c_str());
    return true;
}

// given replaces field unless it is -1. A value below low falls back to fallback, and a value
// above high is held at high: maxrecords=0 becomes 200 with a too-low notice, and maxrecords=5000
// becomes 1000 with a too-high notice.
void Settings::applyNumber(int32_t given, int32_t& field, const char* name, int32_t low, int32_t high,
                           int32_t fallback) {
    if (given != -1) field = given;
    const char* direction = nullptr;
    if (field < low) {
        field = fallback;
        direction = " is set too low, using ";
    } else if (field > high) {
        field = high;
        direction = " is set too high, using ";
    }
    if (!direction) return;
    std::string number;
    intToText(field, number);
    notice(std::string("Error in qvaudit.cfg.  Field ") + name + direction + number + " instead.");
}

void Settings::lookUpHost() {
    try {
        // If the name lookup throws, the address is not looked up and both fields stay empty; if
        // only the address lookup throws, HostName is kept.
        HostName = environment_.hostName();
        addressText(environment_.localAddress(), LocalAddress);
    } catch (const QVException& e) {
        notice(e.what());
    }
}
