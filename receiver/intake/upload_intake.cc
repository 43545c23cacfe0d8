#include "receiver/intake/upload_intake.h"

#include "receiver/store/password_hash.h"
#include "receiver/store/receiver_store.h"

#include <chrono>
#include <exception>
#include <strings.h>
#include <utility>

namespace {

const char kCredential[] = "Tm9QbGFjZTpxdmF1";
const char kUploadTarget[] = "/log/receiver.html";
const char kPingTarget[] = "/auditor/ping.html";

bool credentialAccepted(const HttpRequest& request) {
    const std::string* authorization = request.header("Authorization");
    if (authorization == nullptr || authorization->size() < 6 ||
        strncasecmp(authorization->c_str(), "Basic ", 6) != 0) {
        return false;
    }
    std::string::size_type start = authorization->find_first_not_of(' ', 6);
    return start != std::string::npos && authorization->substr(start) == kCredential;
}

IntakeAnswer answer(int status, IntakeAnswer::Kind kind, IntakeAnswer::Outcome outcome, const char* reason) {
    IntakeAnswer answer;
    answer.status = status;
    answer.kind = kind;
    answer.outcome = outcome;
    answer.reason = reason;
    return answer;
}

IntakeAnswer refuse(int status, IntakeAnswer::Kind kind, const char* reason) {
    return answer(status, kind, IntakeAnswer::Outcome::Refused, reason);
}

int64_t microsecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

IntakeAnswer failed(IntakeAnswer::Kind kind, const char* reason, const std::string& problem = std::string()) {
    IntakeAnswer failure = answer(500, kind, IntakeAnswer::Outcome::Failed, reason);
    failure.problem = problem;
    return failure;
}

// What a broadcaster without an account is checked against, so that it
// costs the key derivation of a wrong password.
const std::string& standInHash() {
    static const std::string hash = [] {
        std::string made = unmatchableHash();
        // Without a random source: a fixed one, which costs the same.
        return made.empty() ? "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" + std::string(32, '0') +
                                  "$" + std::string(64, '0')
                            : made;
    }();
    return hash;
}

}  // namespace

UploadIntake::UploadIntake(ReceiverStore& store, const Markup& markup, bool openAccess,
                           const LoginBackoff::Options& backoff, LoginBackoff::Clock clock)
    : store_(store), markup_(markup), openAccess_(openAccess), backoff_(backoff, std::move(clock)) {
    if (!openAccess_) standInHash();  // made before the first request, not during it
}

IntakeAnswer UploadIntake::handle(const HttpRequest& request, const std::string& peer, int64_t receivedAt) {
    try {
        if (request.method != "POST") {
            return refuse(405, IntakeAnswer::Kind::Other, "method");
        }
        bool upload = request.target == kUploadTarget;
        if (!upload && request.target != kPingTarget) {
            return refuse(404, IntakeAnswer::Kind::Other, "target");
        }
        IntakeAnswer::Kind kind = upload ? IntakeAnswer::Kind::Upload : IntakeAnswer::Kind::Heartbeat;
        if (!credentialAccepted(request)) {
            return refuse(401, kind, "credential");
        }
        return upload ? this->upload(request, peer, receivedAt) : heartbeat(request, peer, receivedAt);
    } catch (const std::exception&) {
        IntakeAnswer answer;
        answer.reason = "internal";
        return answer;
    }
}

IntakeAnswer UploadIntake::heartbeat(const HttpRequest& request, const std::string& peer, int64_t receivedAt) {
    const IntakeAnswer::Kind kind = IntakeAnswer::Kind::Heartbeat;
    HeartbeatDocument heartbeat;
    parseHeartbeat(request.body, markup_, heartbeat);
    std::string error;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ReceiverStore::StoreResult result = store_.storeHeartbeat(heartbeat, peer, receivedAt, !openAccess_, error);
    int64_t took = microsecondsSince(start);
    // The auditor does not read this answer; anyone else learns nothing
    // from it: a heartbeat the store did not take (no account, too many)
    // is answered like one it took.
    IntakeAnswer answer = result == ReceiverStore::StoreResult::Failed
                              ? failed(kind, "store", error)
                          : result == ReceiverStore::StoreResult::Stored
                              ? ::answer(200, kind, IntakeAnswer::Outcome::Stored, "")
                              : ::answer(200, kind, IntakeAnswer::Outcome::Refused, "not-kept");
    answer.broadcaster = heartbeat.broadcasterId;
    answer.storeMicros = took;
    return answer;
}

UploadIntake::PasswordCheck UploadIntake::checkPassword(const std::string& broadcaster,
                                                        const PasswordField& password, const std::string& peer,
                                                        std::string& accountHash, std::string& error) {
    int64_t waitMs = 0;
    if (!backoff_.admit(peer, broadcaster, waitMs)) return PasswordCheck::Wait;
    ReceiverStore::AccountResult account = store_.accountHash(broadcaster, accountHash, error);
    if (account != ReceiverStore::AccountResult::Done && account != ReceiverStore::AccountResult::Missing) {
        // Not the client's failure: its allowance is given back.
        backoff_.cancel(peer, broadcaster);
        return PasswordCheck::StoreFailed;
    }
    bool known = account == ReceiverStore::AccountResult::Done;
    bool passed = credentials_.verify(broadcaster, password.found ? password.value : std::string(),
                                      known ? accountHash : standInHash());
    passed = passed && known && password.found;
    backoff_.settle(peer, broadcaster, passed);
    return passed ? PasswordCheck::Passed : known ? PasswordCheck::Wrong : PasswordCheck::UnknownBroadcaster;
}

IntakeAnswer UploadIntake::upload(const HttpRequest& request, const std::string& peer, int64_t receivedAt) {
    const IntakeAnswer::Kind kind = IntakeAnswer::Kind::Upload;
    UploadMeta meta;
    const std::string* value;
    bool headerGiven = (value = request.header("BroadcasterId")) != nullptr;
    if (headerGiven) meta.broadcasterHeader = *value;
    if ((value = request.header("OriginalFilename")) != nullptr) meta.originalFilename = *value;
    if ((value = request.header("AuditorVersion")) != nullptr) meta.auditorVersion = *value;
    meta.headerBlock = request.headerBlock;
    meta.peer = peer;
    meta.receivedAt = receivedAt;

    UploadDocument document;
    PasswordField password;
    parseUpload(request.body, markup_, document, &password);
    std::size_t entries = document.entries.size();
    auto with = [&](IntakeAnswer answer) {
        answer.broadcaster = document.broadcasterId.empty() ? meta.broadcasterHeader : document.broadcasterId;
        answer.entries = entries;
        return answer;
    };
    if (headerGiven ? meta.broadcasterHeader != document.broadcasterId : !openAccess_) {
        return with(refuse(403, kind, "broadcaster"));
    }
    std::string accountHash;
    std::string error;
    if (!openAccess_) {
        switch (checkPassword(document.broadcasterId, password, peer, accountHash, error)) {
        case PasswordCheck::Passed: break;
        case PasswordCheck::Wrong: return with(refuse(403, kind, "password"));
        case PasswordCheck::UnknownBroadcaster: return with(refuse(403, kind, "unknown-broadcaster"));
        case PasswordCheck::Wait: return with(refuse(503, kind, "backoff"));
        case PasswordCheck::StoreFailed: return with(failed(kind, "store", error));
        }
    }
    PreparedUpload prepared;
    if (!ReceiverStore::prepareUpload(meta, request.body, password, std::move(document), prepared, error)) {
        return with(failed(kind, "memory"));
    }
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ReceiverStore::StoreResult result = store_.storeUpload(prepared, openAccess_ ? nullptr : &accountHash, error);
    int64_t took = microsecondsSince(start);
    IntakeAnswer answer;
    switch (result) {
    case ReceiverStore::StoreResult::Stored: answer = ::answer(200, kind, IntakeAnswer::Outcome::Stored, ""); break;
    case ReceiverStore::StoreResult::Duplicate:
        answer = ::answer(200, kind, IntakeAnswer::Outcome::Duplicate, "duplicate");
        break;
    // Answered 2xx: the auditor would otherwise send it again every cycle;
    // it is kept for the operator (qvreceiver conflicts).
    case ReceiverStore::StoreResult::Conflict:
        answer = ::answer(200, kind, IntakeAnswer::Outcome::Conflict, "conflict");
        break;
    case ReceiverStore::StoreResult::NoAccount: answer = refuse(403, kind, "unknown-broadcaster"); break;
    case ReceiverStore::StoreResult::Failed: answer = failed(kind, "store", error); break;
    }
    answer.broadcaster = prepared.broadcaster;
    answer.entries = entries;
    answer.storeMicros = took;
    return answer;
}
