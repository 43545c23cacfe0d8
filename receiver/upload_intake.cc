/*
 * Turns one parsed HTTP request into an IntakeAnswer. It checks the method, the target and the
 * Basic credential, in that order, then parses the body as a heartbeat or an upload and hands the
 * result to ReceiverStore. Status, kind, outcome and reason record where the request stopped. For
 * pings the answer's broadcaster comes from the heartbeat body, and for uploads from the
 * BroadcasterId header. Any std::exception becomes an answer with reason "internal".
 */
#include "receiver/upload_intake.h"

#include "receiver/receiver_store.h"

#include <exception>
#include <strings.h>

namespace {

const char kCredential[] = "Tm4FaUQtGSbdhhN7";
const char kUploadTarget[] = "/log/receiver.html";
const char kPingTarget[] = "/auditor/ping.html";

// The scheme word is matched without regard to case and any spaces after it are skipped. The rest
// must equal kCredential exactly, so trailing blanks fail.
bool credentialAccepted(const HttpRequest& request) {
    const std::string* authorization = request.header("Authorization");
    if (authorization == nullptr || authorization->size() < 6 ||
        strncasecmp(authorization->c_str(), "Basic ", 6) != 0) {
        return false;
    }
    std::string::size_type start = authorization->find_first_not_of(' ', 6);
    return start != std::string::npos && authorization->substr(start) == kCredential;
}

IntakeAnswer refuse(int status, IntakeAnswer::Kind kind, const char* reason) {
    IntakeAnswer answer;
    answer.status = status;
    answer.kind = kind;
    answer.outcome = IntakeAnswer::Outcome::Refused;
    answer.reason = reason;
    return answer;
}

}  // namespace

UploadIntake::UploadIntake(ReceiverStore& store, const Markup& markup, bool openAccess)
    : store_(store), markup_(markup), openAccess_(openAccess) {}

IntakeAnswer UploadIntake::handle(const HttpRequest& request, const std::string& peer,
                                  int64_t receivedAt) {
    try {
        if (request.method != "POST") {
            // The method is checked before the target, so a GET to the upload target gets 405, not
            // 404.
            return refuse(405, IntakeAnswer::Kind::Other, "method");
        }
        bool upload = request.target == kUploadTarget;
        if (!upload && request.target != kPingTarget) {
            return refuse(404, IntakeAnswer::Kind::Other, "target");
        }
        IntakeAnswer::Kind kind = upload ? IntakeAnswer::Kind::Upload : IntakeAnswer::Kind::Heartbeat;
        if (!credentialAccepted(request)) {
            // A refused credential still reports which kind of request it was.
            return refuse(401, kind, "credential");
        }
        std::string error;
        IntakeAnswer answer;
        answer.kind = kind;
        if (!upload) {
            HeartbeatDocument heartbeat;
            parseHeartbeat(request.body, markup_, heartbeat);
            answer.broadcaster = heartbeat.broadcasterId;
            // The connection's peer and the receive time go to the store alongside the parsed
            // heartbeat.
            if (!store_.storeHeartbeat(heartbeat, peer, receivedAt, error)) {
                answer.status = 500;
                answer.outcome = IntakeAnswer::Outcome::Failed;
                answer.reason = "store";
                return answer;
            }
            answer.status = 200;
            answer.outcome = IntakeAnswer::Outcome::Stored;
            return answer;
        }
        UploadDocument document;
        parseUpload(request.body, markup_, document);
        UploadMeta meta;
        const std::string* value;
        if ((value = request.header("BroadcasterId")) != nullptr) meta.broadcasterHeader = *value;
        if ((value = request.header("OriginalFilename")) != nullptr) meta.originalFilename = *value;
        if ((value = request.header("AuditorVersion")) != nullptr) meta.auditorVersion = *value;
        // The raw header block goes along with the three named headers; a header missing from the
        // request leaves its field empty.
        meta.headerBlock = request.headerBlock;
        meta.peer = peer;
        meta.receivedAt = receivedAt;
        answer.broadcaster = meta.broadcasterHeader;
        // This counts the parsed entries whether or not the store keeps them; damaged entries are
        // not included.
        answer.entries = document.entries.size();
        ReceiverStore::StoreResult result = store_.storeUpload(meta, document, error);
        if (result == ReceiverStore::StoreResult::Failed) {
            answer.status = 500;
            answer.outcome = IntakeAnswer::Outcome::Failed;
            answer.reason = "store";
            return answer;
        }
        answer.status = 200;
        // Any result other than Failed or Stored is answered 200 as a duplicate.
        answer.outcome = result == ReceiverStore::StoreResult::Stored ? IntakeAnswer::Outcome::Stored
                                                                      : IntakeAnswer::Outcome::Duplicate;
        return answer;
    } catch (const std::exception&) {
        // Status, kind and outcome keep IntakeAnswer's defaults here.
        IntakeAnswer answer;
        answer.reason = "internal";
        return answer;
    }
}
