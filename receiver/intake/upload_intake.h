#ifndef QV_RECEIVER_INTAKE_UPLOAD_INTAKE_H
#define QV_RECEIVER_INTAKE_UPLOAD_INTAKE_H

#include "receiver/store/credential_cache.h"
#include "receiver/store/login_backoff.h"
#include "receiver/net/http_request.h"
#include "receiver/document/body_bytes.h"
#include "receiver/document/upload_document.h"

#include <cstddef>
#include <cstdint>
#include <string>

class ReceiverStore;

// What became of one request, for the answer, the access log and the counters.
struct IntakeAnswer {
    enum class Kind { Upload, Heartbeat, Other };
    enum class Outcome {
        Stored,     // a new upload or heartbeat, committed
        Duplicate,  // the same broadcaster and file id with the same content: nothing new
        Conflict,   // the same broadcaster and file id with other content: kept aside
        Refused,    // 4xx: not ours, bad credential, unknown broadcaster...; 503: a password
                    // check that must wait; 200: a heartbeat not kept
        Failed,     // 5xx: the store could not commit; the auditor sends it again
    };
    int status = 500;          // the HTTP status to answer
    Kind kind = Kind::Other;
    Outcome outcome = Outcome::Failed;
    std::string broadcaster;   // for the access log; empty when unknown
    bool authenticated = false;  // broadcaster's password checked out (or open access): the log may name it
    std::size_t entries = 0;   // entries in an upload (damaged ones included)
    std::string reason;        // a short word for the log and the refusal counters
    std::string problem;       // Failed: what the store said, for the operator
    int64_t storeMicros = -1;  // how long the store call took; -1: there was none
};

// Turns one complete request into a committed upload or heartbeat and says
// what to answer. The answer is 2xx only after the store committed. Safe to
// call from several threads at once; it blocks on the store, so the I/O loop
// calls it from a worker thread. Never throws.
//
// Who is let in: with accounts (the default), an upload is stored only when
// the BroadcasterId and password in its document match an account; anything
// else is answered 403 and nothing is stored, so the auditor keeps its file
// until its operator mends the password. A broadcaster without an account
// costs the same key derivation as a wrong password, so neither the answer
// nor its time tells whether an account exists. Password checks are rationed
// per client address and per broadcaster (LoginBackoff): one that must wait
// is answered 503 without being run. An upload's BroadcasterId header must
// name the document's broadcaster (with open access it may be left out).
//
// Every heartbeat that carries the fixed credential is answered 200,
// whoever sends it; the store decides what it is worth (storeHeartbeat).
// Refusals say why in reason ("broadcaster", "unknown-broadcaster",
// "password", "backoff"), never with the password.
//
// An upload is read in this order, so that nothing a stranger sends is read
// beyond its first bytes: the auditor block (at most kSenderBytes from the
// start of the body) and the account it names; then the entries, one at a
// time into the store's batch. A body whose block is not over within
// kSenderBytes is refused 413 ("auditor-block"), as is one with more than
// kMaxUploadEntries entries ("entries"), and one that carries a password
// line other than its block's single one 400 ("password-fields"): the
// stored document never keeps a password. Nothing is stored for any of them.
class UploadIntake {
public:
    static constexpr std::size_t kSenderBytes = 64 * 1024;

    // openAccess: any broadcaster is accepted (tests); otherwise only
    // accounts kept in the store with their password.
    UploadIntake(ReceiverStore& store, const Markup& markup, bool openAccess,
                 const LoginBackoff::Options& backoff = LoginBackoff::Options(),
                 LoginBackoff::Clock clock = LoginBackoff::Clock());

    // body, when given, holds the request's body (request.body is then
    // not read): a spooled one is read in pieces, never held whole.
    IntakeAnswer handle(const HttpRequest& request, const std::string& peer, int64_t receivedAt,
                        const BodyBytes* body = nullptr);

    // Whether an upload's sender checks out, from its head and the first
    // bytes of its body (as many as senderReadable asked for, or the whole
    // body when whole is set): the seam the I/O loop uses before it takes a
    // large body onto disk. True when the rest of the body may be taken;
    // otherwise refusal holds the answer, as handle would give it. Only an
    // upload's body is taken: anything else (another target, method or
    // credential) gets its answer here, and a heartbeat this large 413.
    // Blocks on the store and the password's key derivation, so it is called
    // from a worker thread. Never throws.
    bool checkSender(const HttpRequest& head, const std::string& bodyStart, bool whole, const std::string& peer,
                     IntakeAnswer& refusal);
    // Whether bodyStart, the first bytes of an upload's body, is enough to
    // ask checkSender: the auditor block is over, or it is not first, or
    // kSenderBytes are there. Only reads the bytes (no store): the I/O loop
    // asks it as bytes arrive. Any thread; never throws.
    bool senderReadable(const std::string& bodyStart) const;

    // Key derivations run so far (each account's password is derived once
    // per process while it does not change).
    unsigned long passwordDerivations() { return credentials_.slowChecks(); }

private:
    // handle; large: the request's body is too large to be a heartbeat.
    IntakeAnswer handle(const HttpRequest& request, const std::string& peer, int64_t receivedAt,
                        const BodyBytes* body, bool large);
    enum class PasswordCheck { Passed, Wrong, UnknownBroadcaster, Wait, StoreFailed };
    // Checks an upload's password against broadcaster's account (accountHash:
    // the hash it passed against), rationed per peer and broadcaster.
    PasswordCheck checkPassword(const std::string& broadcaster, const PasswordField& password,
                                const std::string& peer, std::string& accountHash, std::string& error);
    IntakeAnswer heartbeat(const HttpRequest& request, const std::string& peer, int64_t receivedAt);
    // spooled: body is the caller's (a spool), read again while it is stored.
    IntakeAnswer upload(const HttpRequest& request, const BodyBytes& body, bool spooled, const std::string& peer,
                        int64_t receivedAt);
    // Reads the auditor block (at most kSenderBytes of body, which is the
    // whole body when whole is set) into parser and checks its sender;
    // false with the refusal in refusal. Sets accountHash when accounts are
    // checked.
    bool sender(const HttpRequest& request, const BodyBytes& body, bool whole, const std::string& peer,
                UploadParser& parser, const UploadDocument& document, const PasswordField& password,
                std::size_t& fed, std::string& accountHash, IntakeAnswer& refusal);

    ReceiverStore& store_;
    Markup markup_;
    bool openAccess_;
    CredentialCache credentials_;
    LoginBackoff backoff_;
};

#endif
