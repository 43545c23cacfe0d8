/*
 * Decides what to answer to each request at the two fixed targets and, for an upload, checks its
 * sender before any entry is read. handle checks method, target and the fixed Basic credential. A
 * heartbeat then goes straight to the store. An upload goes through sender, which parses at most
 * kSenderBytes of the body to check the auditor block and the account's password, and then through
 * upload, which parses the rest, prepares the document and stores it. checkSender and
 * senderReadable let the I/O loop run the same sender check on a body's first bytes before it
 * spools the rest, and for a spooled body the entries are parsed once to count them and again
 * while the store writes them.
 */
#include "receiver/intake/upload_intake.h"

#include "receiver/store/password_hash.h"
#include "receiver/store/receiver_store.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <strings.h>
#include <utility>

namespace {

// The one Basic credential every request must carry; it is compared byte for byte with what
// follows the scheme and is never decoded here.
const char kCredential[] = "Tm4FaUQtGSbdhhN7";
const char kUploadTarget[] = "/log/receiver.html";
const char kPingTarget[] = "/auditor/ping.html";

// The scheme is matched case-insensitively and any run of spaces after it is skipped, but the rest
// must equal kCredential exactly, so a trailing space or a header of just "Basic " is refused.
bool credentialAccepted(const HttpRequest& request) {
    const std::string* authorization = request.header("Authorization");
    if (authorization == nullptr || authorization->size() < 6 ||
        strncasecmp(authorization->c_str(), "Basic ", 6) != 0) {
        return false;
    }
    std::string::size_type start = authorization->find_first_not_of(' ', 6);
    return start != std::string::npos && authorization->substr(start) == kCredential;
}

// Fills in the four fields every answer sets; broadcaster, entries and timings are added by the
// caller.
IntakeAnswer answer(int status, IntakeAnswer::Kind kind, IntakeAnswer::Outcome outcome, const char* reason) {
    IntakeAnswer answer;
    answer.status = status;
    answer.kind = kind;
    answer.outcome = outcome;
    answer.reason = reason;
    return answer;
}

// A refusal keeps the given status, so the same outcome can be a 4xx, a 503 or a 200 (a heartbeat
// not kept).
IntakeAnswer refuse(int status, IntakeAnswer::Kind kind, const char* reason) {
    return answer(status, kind, IntakeAnswer::Outcome::Refused, reason);
}

// Uses the monotonic clock, so a change to wall time cannot make a store timing negative.
int64_t microsecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// Every failure is a 500; problem carries the store's or reader's message for the operator, and
// the reason stays a short word for the counters.
IntakeAnswer failed(IntakeAnswer::Kind kind, const char* reason, const std::string& problem = std::string()) {
    IntakeAnswer failure = answer(500, kind, IntakeAnswer::Outcome::Failed, reason);
    failure.problem = problem;
    return failure;
}

// Feeds body [fed, limit) to parser in pieces; with pause, stops where the
// auditor block ended. False with a message when the body cannot be read.
bool feedBody(const BodyBytes& body, std::size_t limit, bool pause, UploadParser& parser, std::size_t& fed,
              std::string& error) {
    // The buffer is sized once: the bytes left below limit, but at most 256 KiB. With fed at or
    // past limit it is empty and the loop never runs; for limit 64 KiB and fed 0 it is 64 KiB, and
    // a parser that pauses after 1200 bytes leaves fed at 1200.
    std::string piece(std::min<std::size_t>(limit - std::min(fed, limit), 256 * 1024), '\0');
    // Stops at limit, at the parser's entry limit, or when the parser takes fewer bytes than it
    // was given (it paused). fed counts only the bytes taken, so a later call resumes exactly
    // there.
    while (fed < limit && !parser.tooManyEntries()) {
        std::size_t size = std::min(piece.size(), limit - fed);
        if (!body.read(fed, &piece[0], size, error)) return false;
        std::size_t used = parser.feed(piece.data(), size, pause);
        fed += used;
        if (used < size) break;
    }
    return true;
}

// What a broadcaster without an account is checked against, so that it
// costs the key derivation of a wrong password.
const std::string& standInHash() {
    // Built once per process and shared by every thread; a function-local static is initialised
    // only once, even when threads race to it.
    static const std::string hash = [] {
        std::string made = unmatchableHash();
        // Without a random source: a fixed one, which costs the same.
        return made.empty() ? "pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$" + std::string(32, '0') +
                                  "$" + std::string(64, '0')
                            : made;
    }();
    // Every lookup of a broadcaster without an account is checked against this one hash, so such a
    // check derives with kPasswordIterations, as an account's hash does.
    return hash;
}

}  // namespace

UploadIntake::UploadIntake(ReceiverStore& store, const Markup& markup, bool openAccess,
                           const LoginBackoff::Options& backoff, LoginBackoff::Clock clock)
    : store_(store), markup_(markup), openAccess_(openAccess), backoff_(backoff, std::move(clock)) {
    if (!openAccess_) standInHash();  // made before the first request, not during it
}

// A request from the I/O loop may be a heartbeat of any small size, so large is false here; only
// checkSender passes true.
IntakeAnswer UploadIntake::handle(const HttpRequest& request, const std::string& peer, int64_t receivedAt,
                                  const BodyBytes* body) {
    return handle(request, peer, receivedAt, body, false);
}

// Checks run from cheapest to dearest: method, target, credential, and only then the body, so a
// request without the credential never reaches the parser or the store.
IntakeAnswer UploadIntake::handle(const HttpRequest& request, const std::string& peer, int64_t receivedAt,
                                  const BodyBytes* body, bool large) {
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
        if (!upload) {
            // A heartbeat is taken only from memory: one the I/O loop spooled, or one checkSender
            // found too large, is refused before it is parsed.
            if (large || body != nullptr) return refuse(413, kind, "heartbeat");
            return heartbeat(request, peer, receivedAt);
        }
        // entrySource, which holds body by reference, is built only for a spooled body, so the
        // StringBytes made from request.body need only live until upload returns.
        if (body != nullptr) return this->upload(request, *body, true, peer, receivedAt);
        return this->upload(request, StringBytes(request.body), false, peer, receivedAt);
    } catch (const std::exception&) {
        // A default IntakeAnswer is a 500 Failed of kind Other with no store timing; only the
        // reason is added.
        IntakeAnswer answer;
        answer.reason = "internal";
        return answer;
    }
}

// The whole body is already in memory and is parsed in one go; the store alone decides whether the
// heartbeat is kept.
IntakeAnswer UploadIntake::heartbeat(const HttpRequest& request, const std::string& peer, int64_t receivedAt) {
    const IntakeAnswer::Kind kind = IntakeAnswer::Kind::Heartbeat;
    HeartbeatDocument heartbeat;
    parseHeartbeat(request.body, markup_, heartbeat);
    std::string error;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // The flag after receivedAt is set exactly when accounts are in use, so with open access the
    // store is not told to ask for an account. Only this call is timed, not the parsing.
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
    // The broadcaster is the one the heartbeat document named, whether or not the store took it.
    answer.broadcaster = heartbeat.broadcasterId;
    answer.storeMicros = took;
    return answer;
}

bool UploadIntake::checkSender(const HttpRequest& head, const std::string& bodyStart, bool whole,
                               const std::string& peer, IntakeAnswer& refusal) {
    try {
        // Anything but a credentialed POST to the upload target goes to handle without its body.
        // There each is refused before the store: 405, 404 or 401, and a credentialed heartbeat
        // 413 because large is set, so the empty peer and zero time never reach a store.
        if (head.method != "POST" || head.target != kUploadTarget || !credentialAccepted(head)) {
            // Only an upload's body goes to disk: anything else is answered
            // now, as handle would answer it, and a heartbeat this large is
            // none an auditor sends.
            HttpRequest bodiless = head;
            bodiless.body.clear();
            refusal = handle(bodiless, std::string(), 0, nullptr, true);
            return false;
        }
        // A parser and document of its own, dropped on return: upload later parses the whole body
        // again from its first byte.
        UploadDocument document;
        PasswordField password;
        UploadParser parser(markup_, document, &password);
        std::size_t fed = 0;
        std::string accountHash;
        // bodyStart is wrapped so sender reads it like a spool; whole says whether those bytes are
        // the entire body.
        return sender(head, StringBytes(bodyStart), whole, peer, parser, document, password, fed, accountHash,
                      refusal);
    } catch (const std::exception&) {
        // Reset first, so no field a half-run check wrote is left in the refusal.
        refusal = IntakeAnswer();
        refusal.reason = "internal";
        return false;
    }
}

bool UploadIntake::senderReadable(const std::string& bodyStart) const {
    // At kSenderBytes the sender check is decided whatever the bytes hold, because sender reads no
    // further.
    if (bodyStart.size() >= kSenderBytes) return true;
    try {
        UploadDocument document;
        // No password field is given, so this parse only finds where the auditor block ends and
        // keeps no password.
        UploadParser parser(markup_, document, nullptr);
        parser.feed(bodyStart.data(), bodyStart.size(), true);
        return parser.sender() != UploadParser::Sender::Pending;
    } catch (const std::exception&) {
        // A throw here means the bytes are not worth waiting for; checkSender then gives the
        // answer.
        return true;  // checkSender says what to do
    }
}

bool UploadIntake::sender(const HttpRequest& request, const BodyBytes& body, bool whole, const std::string& peer,
                          UploadParser& parser, const UploadDocument& document, const PasswordField& password,
                          std::size_t& fed, std::string& accountHash, IntakeAnswer& refusal) {
    const IntakeAnswer::Kind kind = IntakeAnswer::Kind::Upload;
    const std::string* header = request.header("BroadcasterId");
    auto refused = [&](IntakeAnswer answer) {
        // The log names the document's broadcaster, or the header's when the document named none.
        answer.broadcaster = document.broadcasterId.empty() && header != nullptr ? *header : document.broadcasterId;
        refusal = answer;
        return false;
    };
    std::string error;
    // With pause set the parser stops where the auditor block ends, so fed ends there or at
    // kSenderBytes, and no entry is read before the sender is decided.
    if (!feedBody(body, std::min(body.size(), kSenderBytes), true, parser, fed, error)) {
        return refused(failed(kind, "spool", error));
    }
    UploadParser::Sender sender = parser.sender();
    // A block still open after the bytes read is refused only when more body exists. For a 100 KiB
    // body, fed stops at 65536 < 102400 and the answer is 413; a body shorter than kSenderBytes
    // that was read whole goes on to the checks below.
    if (sender == UploadParser::Sender::Pending && (fed < body.size() || !whole)) {
        return refused(refuse(413, kind, "auditor-block"));
    }
    // Checked before the open-access return, so a second password line in the block is refused in
    // both modes.
    if (password.fields > 1) return refused(refuse(400, kind, "password-fields"));
    // With open access the broadcaster is compared once the whole document is read.
    if (openAccess_) return true;
    // Absent means the body does not start with an auditor block; the header is then required and
    // must match the document byte for byte.
    if (sender == UploadParser::Sender::Absent || header == nullptr || *header != document.broadcasterId) {
        return refused(refuse(403, kind, "broadcaster"));
    }
    switch (checkPassword(document.broadcasterId, password, peer, accountHash, error)) {
    case PasswordCheck::Passed: return true;
    case PasswordCheck::Wrong: return refused(refuse(403, kind, "password"));
    case PasswordCheck::UnknownBroadcaster: return refused(refuse(403, kind, "unknown-broadcaster"));
    case PasswordCheck::Wait: return refused(refuse(503, kind, "backoff"));
    // A store failure leaves the switch and is answered 500, so the auditor sends the file again.
    case PasswordCheck::StoreFailed: break;
    }
    return refused(failed(kind, "store", error));
}

UploadIntake::PasswordCheck UploadIntake::checkPassword(const std::string& broadcaster,
                                                        const PasswordField& password, const std::string& peer,
                                                        std::string& accountHash, std::string& error) {
    int64_t waitMs = 0;
    // The ration is asked before the store or a derivation, so an attempt that must wait costs no
    // key derivation; waitMs is not used here.
    if (!backoff_.admit(peer, broadcaster, waitMs)) return PasswordCheck::Wait;
    ReceiverStore::AccountResult account = store_.accountHash(broadcaster, accountHash, error);
    // Only Done and Missing are answers about the account; anything else is a store failure.
    if (account != ReceiverStore::AccountResult::Done && account != ReceiverStore::AccountResult::Missing) {
        // Not the client's failure: its allowance is given back.
        backoff_.cancel(peer, broadcaster);
        return PasswordCheck::StoreFailed;
    }
    bool known = account == ReceiverStore::AccountResult::Done;
    bool passed = credentials_.verify(broadcaster, password.found ? password.value : std::string(),
                                      known ? accountHash : standInHash());
    // Even a matching verify fails without an account or without a password field, so an empty
    // password never opens an account.
    passed = passed && known && password.found;
    // An unknown broadcaster is settled as a failure too, so guessing names is rationed like
    // guessing passwords.
    backoff_.settle(peer, broadcaster, passed);
    return passed ? PasswordCheck::Passed : known ? PasswordCheck::Wrong : PasswordCheck::UnknownBroadcaster;
}

IntakeAnswer UploadIntake::upload(const HttpRequest& request, const BodyBytes& body, bool spooled,
                                  const std::string& peer, int64_t receivedAt) {
    const IntakeAnswer::Kind kind = IntakeAnswer::Kind::Upload;
    UploadMeta meta;
    const std::string* value;
    // Each header is copied only when present, so an absent one leaves its field empty and is told
    // apart from a present empty one only by looking at the request again.
    if ((value = request.header("BroadcasterId")) != nullptr) meta.broadcasterHeader = *value;
    if ((value = request.header("OriginalFilename")) != nullptr) meta.originalFilename = *value;
    if ((value = request.header("AuditorVersion")) != nullptr) meta.auditorVersion = *value;
    meta.headerBlock = request.headerBlock;
    meta.peer = peer;
    meta.receivedAt = receivedAt;

    // A body in memory is small: its entries are kept in the batch. A
    // spooled one's are only counted here, and read again from it while the
    // store writes them, so that none is held longer than it is written.
    struct Counted {
        // The entry's byte offset in the body, compared with entriesEnd when the entries are
        // tallied.
        std::size_t begin;
        bool damaged;
        bool timed;  // start and end are times
        // Only the start time is kept; the end only has to read as a time for the entry to count
        // as timed.
        int64_t start;
    };
    std::vector<Counted> counted;
    // Without a sink (a body in memory) the parser keeps every entry in document.entries.
    UploadParser::EntrySink count = nullptr;
    if (spooled) {
        count = [&counted](UploadEntry& entry, std::size_t begin) {
            int64_t start = 0, end = 0;
            // A damaged entry is never timed, and neither is one whose start or end is not a time;
            // such an entry's start stays 0.
            bool timed = !entry.damaged && auditorTime(entry.start, start) && auditorTime(entry.end, end);
            counted.push_back(Counted{begin, entry.damaged, timed, start});
        };
    }
    UploadDocument document;
    PasswordField password;
    // The parser stops taking entries past kMaxUploadEntries, which tooManyEntries reports below.
    UploadParser parser(markup_, document, &password, kMaxUploadEntries, count);
    std::size_t fed = 0;
    std::string accountHash;
    std::string error;
    IntakeAnswer refusal;
    // whole is true because body is the complete body here; sender leaves fed where the block
    // ended, and the entries are read from there.
    if (!sender(request, body, true, peer, parser, document, password, fed, accountHash, refusal)) return refusal;
    auto with = [&](IntakeAnswer answer) {
        // Unlike in sender, the header's broadcaster is used whenever the document names none,
        // even when the header was absent and is therefore empty.
        answer.broadcaster = document.broadcasterId.empty() ? meta.broadcasterHeader : document.broadcasterId;
        answer.entries = spooled ? counted.size() : document.entries.size();
        return answer;
    };
    // The sender checked out: the entries, one at a time.
    if (!feedBody(body, body.size(), false, parser, fed, error)) return with(failed(kind, "spool", error));
    if (parser.tooManyEntries()) return with(refuse(413, kind, "entries"));
    parser.finish();
    // After the whole document, the only password line allowed is the block's found one. For a
    // block with one password (found, fields 1), a password line in the log file makes fields 2
    // and the upload 400.
    if (password.fields > (password.found ? 1 : 0)) return with(refuse(400, kind, "password-fields"));
    // With open access the header is optional, but one that is present must still name the
    // document's broadcaster.
    if (openAccess_ && request.header("BroadcasterId") != nullptr && meta.broadcasterHeader != document.broadcasterId) {
        return with(refuse(403, kind, "broadcaster"));
    }
    // Kept before document is moved into prepareUpload, because the re-reading source below needs
    // it.
    const std::size_t entriesEnd = document.entriesEnd;
    PreparedUpload prepared;
    if (!ReceiverStore::prepareUpload(meta, body, password, std::move(document), prepared, error)) {
        // Reported as "memory": the failure is in preparing the upload, not in the store.
        return with(failed(kind, "memory", error));
    }
    if (spooled) {
        // Entries come in body order, so the first at or past entriesEnd ends the tally, as the
        // stored document does.
        for (const Counted& entry : counted) {
            if (entry.begin >= entriesEnd) break;
            ++prepared.entryCount;
            if (entry.damaged) ++prepared.document.damagedEntries;
            // latestStart ends as the greatest start of any timed entry; damaged and untimed ones
            // are left out of it.
            if (entry.timed && (!prepared.hasLatestStart || entry.start > prepared.latestStart)) {
                prepared.hasLatestStart = true;
                prepared.latestStart = entry.start;
            }
        }
        const Markup& markup = markup_;
        // The source parses the body again from offset 0 with a fresh parser that keeps no
        // password, and hands each entry before entriesEnd to visit. It holds body and markup by
        // reference, so it is valid only while this call runs storeUpload.
        prepared.entrySource = [&body, &markup, entriesEnd](const EntryVisitor& visit, std::string& problem) {
            bool going = true;
            UploadDocument again;
            UploadParser reader(markup, again, nullptr, kMaxUploadEntries,
                                [&](UploadEntry& entry, std::size_t begin) {
                                    // Once visit returns false, going stays false and later
                                    // entries are skipped.
                                    if (going && begin < entriesEnd) going = visit(entry);
                                });
            std::size_t at = 0;
            while (going && at < body.size()) {
                std::size_t before = at;
                // Feeds 256 KiB at a time, so at most one piece of the spool is in memory.
                if (!feedBody(body, std::min(body.size(), at + (256u << 10)), false, reader, at, problem)) {
                    return false;
                }
                // A step that takes no bytes ends the loop, so a parser that stops taking cannot
                // spin forever.
                if (at == before) break;
            }
            if (going) reader.finish();
            // False when the visitor stopped early or a read failed; problem is set only by a
            // failed read.
            return going;
        };
    }
    // Taken before the store call, which may change prepared.
    std::size_t entries = prepared.entryCount;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // With accounts, the hash the password passed against goes to the store with the upload; with
    // open access, none.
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
    // An account the store no longer finds is answered like an unknown broadcaster at the sender
    // check.
    case ReceiverStore::StoreResult::NoAccount: answer = refuse(403, kind, "unknown-broadcaster"); break;
    case ReceiverStore::StoreResult::Failed: answer = failed(kind, "store", error); break;
    }
    answer.broadcaster = prepared.broadcaster;
    // Set for every store result, because reaching here means the sender check passed or access is
    // open.
    answer.authenticated = true;
    answer.entries = entries;
    answer.storeMicros = took;
    return answer;
}
