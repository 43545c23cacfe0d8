/*
 * Sends the heartbeat. buildBody surrounds the settings values and the fixed kind, version and OS
 * text with the table's markup texts, one line each. buildRequest wraps the body in a POST with
 * its length. run sends it through the channel only when the due time has come. The reply is never
 * examined: any completed exchange counts, and each success or failure updates the health flag.
 */
#include "comm/pinger.h"

#include "comm/scrambled_text_table.h"
#include "comm/secure_channel.h"
#include "support/error_log.h"
#include "support/host_facts.h"
#include "support/settings.h"

namespace {

const char kAuditorKind[] = "wmt";
const char kAuditorVersion[] = "1.2.0.4.2";
const char kResumed[] = "Pinger's communication with Quorvel data receiver resumed.";

// The value is inserted as it is, with no escaping.
void appendLine(std::string& body, const char* open, const std::string& value, const char* close) {
    body += open;
    body += value;
    body += close;
    body += '\n';
}

}  // namespace

// Starting healthy means the first success reports nothing. A due time of 0 makes the first run
// send at once.
Pinger::Pinger(const Settings& settings, Reporter report)
    : settings_(settings), report_(std::move(report)), healthy(true), nextPing(0) {}

void Pinger::run(SecureChannel& channel) {
    __time32_t now = _time32(nullptr);
    if (now < nextPing) {
        return;
    }
    try {
        sendPing(channel);
        // The next due time is counted from the time taken before sending and is set only on
        // success. A failed run therefore leaves it unchanged and the next run tries again.
        nextPing = now + kPingIntervalSeconds;
        if (!healthy) {
            healthy = true;
            reportTo(report_, kResumed);
        }
    } catch (...) {
        healthy = false;
        throw;
    }
}

void Pinger::sendPing(SecureChannel& channel) {
    std::string body;
    buildBody(body);
    std::string request;
    buildRequest(body, request);
    std::string reply;
    channel.exchange(settings_.LogServerName, settings_.LogServerPort, request, reply);
}

void Pinger::buildRequest(const std::string& body, std::string& request) {
    std::string length;
    intToText(static_cast<int>(body.size()), length);
    request.clear();
    request += "POST /auditor/ping.html HTTP/1.0\n";
    request += "Content-Type: text/xml\n";
    request += "Authorization: Basic Tm9QbGFjZTpxdmF1\n";
    request += "Content-Length: ";
    request += length;
    // A bare "\n\n" separates the headers from the body.
    request += "\n\n";
    request += body;
}

void Pinger::buildBody(std::string& body) {
    const ScrambledTextTable& t = ScrambledTextTable::instance();
    typedef ScrambledTextTable S;
    body.clear();
    body += t[S::kPingFirst];
    body += '\n';
    appendLine(body, t[S::kBroadcasterOpen], settings_.BroadcasterId, t[S::kBroadcasterClose]);
    appendLine(body, t[S::kLocalAddressOpen], settings_.LocalAddress, t[S::kLocalAddressClose]);
    appendLine(body, t[S::kHostNameOpen], settings_.HostName, t[S::kHostNameClose]);
    appendLine(body, t[S::kKindOpen], kAuditorKind, t[S::kKindClose]);
    appendLine(body, t[S::kVersionOpen], kAuditorVersion, t[S::kVersionClose]);
    appendLine(body, t[S::kOsVersionOpen], osVersionText(), t[S::kOsVersionClose]);
    body += t[S::kPingLast];
    body += '\n';
}
