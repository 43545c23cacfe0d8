/*
 * Runs the receiver. start creates the TLS identity and context, opens the store and intake once,
 * sizes the spool budget and connection cap, and listens. It then starts the I/O loop thread and
 * at least one worker thread. The loop hands Jobs to the workers through jobs_ under queueMutex_;
 * each worker runs the intake and pushes a Done onto done_, then writes the eventfd so the loop
 * collects it. The atomic heldBytes_ is the memory cap that the loop and the workers share. stop
 * takes things down in a fixed order: admin, loop thread, workers, then the memory still held by
 * unfinished jobs.
 */
#include "receiver/intake/receiver_server.h"

#include "receiver/admin/dashboard.h"
#include "receiver/net/listen_socket.h"

#include "receiver/intake/receiver_loop.h"
#include "receiver/store/receiver_store.h"
#include "receiver/net/tls_identity.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Only kind, raw and status are replaced; every and first carry over from mode. On any unknown
// text mode is left untouched and false is returned. For example, "status:503" gives Status 503,
// "reply:" keeps the rest verbatim as raw, and "status:50" and "status:099" are refused.
bool FaultMode::parse(const std::string& text, FaultMode& mode) {
    FaultMode parsed;
    parsed.every = mode.every;
    parsed.first = mode.first;
    if (text == "none") {
        parsed.kind = None;
    } else if (text == "silent") {
        parsed.kind = Silent;
    } else if (text == "close") {
        parsed.kind = Close;
    } else if (text == "garbage") {
        parsed.kind = Garbage;
    } else if (text.compare(0, 6, "reply:") == 0) {
        parsed.kind = Raw;
        parsed.raw = text.substr(6);
    } else if (text.compare(0, 7, "status:") == 0) {
        std::string code = text.substr(7);
        // Exactly three digits with no leading zero, so the status lies in 100..999 and stoi
        // cannot throw.
        if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos || code[0] == '0') {
            return false;
        }
        parsed.kind = Status;
        parsed.status = std::stoi(code);
    } else {
        return false;
    }
    mode = parsed;
    return true;
}

// Nothing is opened or started here; start does that, and the descriptors stay -1 until then.
ReceiverServer::ReceiverServer(const ReceiverOptions& options, const Markup& markup)
    : options_(options), markup_(markup), context_(nullptr),
      listenFd_(-1), wakeFd_(-1), port_(0), stopping_(false), drainDeadlineMs_(0), heldBytes_(0),
      fault_(options.fault) {}

// stop joins the loop and workers before the server's own reference to the context is dropped.
ReceiverServer::~ReceiverServer() {
    stop();
    if (context_ != nullptr) {
        SSL_CTX_free(context_);
    }
}

// With no certificate file configured, the self-signed one in the data directory is used. The lock
// is needed because reloadIdentity rewrites these options from another thread.
std::string ReceiverServer::certificatePath() const {
    std::lock_guard<std::mutex> guard(contextMutex_);
    return options_.certificateFile.empty() ? options_.dataDir + "/receiver.crt" : options_.certificateFile;
}

std::string ReceiverServer::keyPath() const {
    std::lock_guard<std::mutex> guard(contextMutex_);
    return options_.keyFile.empty() ? options_.dataDir + "/receiver.key" : options_.keyFile;
}

// Returns the context with an extra reference that the caller must release with SSL_CTX_free, so a
// concurrent reloadIdentity cannot free it underneath the caller.
SSL_CTX* ReceiverServer::acquireContext() {
    std::lock_guard<std::mutex> guard(contextMutex_);
    SSL_CTX_up_ref(context_);
    return context_;
}

bool ReceiverServer::reloadIdentity(const std::string& certificateFile, const std::string& keyFile,
                                    std::string& error) {
    if (certificateFile.empty() != keyFile.empty()) {
        error = "a certificate needs its key and a key its certificate";
        return false;
    }
    if (certificateFile.empty() &&
        !ensureSelfSignedIdentity(options_.dataDir + "/receiver.crt", options_.dataDir + "/receiver.key",
                                  options_.certificateName,
                                  options_.host == "0.0.0.0" ? std::string() : options_.host, error)) {
        return false;
    }
    SSL_CTX* fresh = newServerContext(certificateFile.empty() ? options_.dataDir + "/receiver.crt" : certificateFile,
                                      keyFile.empty() ? options_.dataDir + "/receiver.key" : keyFile, error);
    if (fresh == nullptr) return false;
    SSL_CTX* old = nullptr;
    {
        std::lock_guard<std::mutex> guard(contextMutex_);
        old = context_;
        context_ = fresh;
        options_.certificateFile = certificateFile;
        options_.keyFile = keyFile;
    }
    // Open connections hold references of their own to the old context.
    SSL_CTX_free(old);
    return true;
}

// The store and intake are opened only when there is no store yet, and the context only when there
// is none, so a start after stop reuses them.
bool ReceiverServer::start(std::string& error) {
    // A peer that goes away while we write must not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (!makeDataDirectory(options_.dataDir, false, error)) {
        return false;
    }
    if (options_.certificateFile.empty() != options_.keyFile.empty()) {
        error = "a certificate needs its key and a key its certificate";
        return false;
    }
    if (options_.certificateFile.empty() &&
        !ensureSelfSignedIdentity(certificatePath(), keyPath(), options_.certificateName,
                                  options_.host == "0.0.0.0" ? std::string() : options_.host, error)) {
        return false;
    }
    if (!store_) {
        StoreLocation location =
            options_.store.target.empty() ? StoreLocation::dataDirectory(options_.dataDir) : options_.store;
        store_ = openReceiverStore(location, error);
        if (!store_) return false;
        if (!store_->prepareForServing(error)) {
            store_.reset();
            return false;
        }
        intake_.reset(new UploadIntake(*store_, markup_, options_.openAccess, backoffOptions()));
    }
    if (context_ == nullptr) {
        context_ = newServerContext(certificatePath(), keyPath(), error);
        if (context_ == nullptr) return false;
    }
    // One address may always spool one body of the largest size.
    spoolBudget_.reset(new SpoolBudget(options_.spoolCapBytes,
                                       std::max(options_.spoolCapBytes / 4,
                                                std::min(options_.spoolCapBytes, options_.limits.maxBodyBytes))));
    // When no cap is set, it is the soft descriptor limit less 256, clamped to 16..1000000; an
    // unlimited soft limit counts as 100000. For example, a limit of 1024 gives 768, and a limit
    // of 200 gives -56, which is raised to 16.
    if (options_.maxConnections <= 0) {
        // Leave room for the store, spooled bodies and the process's own files.
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        long usable = files.rlim_cur == RLIM_INFINITY ? 100000 : static_cast<long>(files.rlim_cur) - 256;
        options_.maxConnections = static_cast<int>(std::max(16L, std::min(usable, 1000000L)));
    }

    listenFd_ = listenOn(options_.host, options_.port, SOMAXCONN, port_, error);
    if (listenFd_ < 0) return false;
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop_.reset(new Loop(*this));
    // When eventfd fails, open is never called and error stays empty, hence the generic message.
    // Either way everything made so far is closed and the descriptors reset.
    if (wakeFd_ < 0 || !loop_->open(error)) {
        if (error.empty()) error = "cannot create an eventfd";
        loop_.reset();
        close(listenFd_);
        if (wakeFd_ >= 0) close(wakeFd_);
        listenFd_ = wakeFd_ = -1;
        return false;
    }
    // Cleared before the threads start, so a stop or drain from an earlier run does not end the
    // new loop at once.
    stopping_.store(false);
    drainDeadlineMs_.store(0);
    loopThread_ = std::thread([this] { loop_->run(); });
    // A workers setting of zero or less still gets one worker.
    for (int i = 0; i < std::max(1, options_.workers); ++i) {
        workers_.emplace_back(&ReceiverServer::workerLoop, this);
    }
    // If the admin listener cannot start, the threads already running are torn down.
    if (options_.adminPort >= 0 && !startAdmin(error)) {
        stop();
        return false;
    }
    return true;
}

// With password backoff off, both the per-address and per-account bursts are set to 2^30.
LoginBackoff::Options ReceiverServer::backoffOptions() const {
    LoginBackoff::Options options;
    if (!options_.passwordBackoff) {
        options.perAddress.burst = options.perAccount.burst = 1 << 30;
    }
    return options;
}

bool ReceiverServer::startAdmin(std::string& error) {
    AdminOptions admin;
    admin.host = options_.adminHost;
    admin.port = options_.adminPort;
    admin.backoff = backoffOptions();
    AdminListener::Sources sources;
    // Missing maps to NotSet; every result other than Done or Missing is reported as Failed.
    sources.passwordHash = [this](std::string& hash, std::string& problem) {
        switch (store_->adminPasswordHash(hash, problem)) {
        case ReceiverStore::AccountResult::Done: return AdminListener::Lookup::Found;
        case ReceiverStore::AccountResult::Missing: return AdminListener::Lookup::NotSet;
        default: return AdminListener::Lookup::Failed;
        }
    };
    // The page source is copied under adminMutex_ and called outside it, so setDashboard is not
    // blocked while a page renders. When no source is set, the built-in dashboard is used.
    sources.dashboard = [this](std::string& html, std::string& problem) {
        AdminListener::PageSource page;
        {
            std::lock_guard<std::mutex> guard(adminMutex_);
            page = dashboard_;
        }
        return page ? page(html, problem) : renderDefaultDashboard(html, problem);
    };
    sources.health = [this](std::string& reason) { return healthy(reason); };
    sources.metrics = [this] { return ReceiverMetrics::exposition(metrics_.snapshot()); };
    admin_.reset(new AdminListener(admin, sources));
    return admin_->start(error);
}

bool ReceiverServer::renderDefaultDashboard(std::string& html, std::string& error) {
    ReceiverMetrics::Snapshot snapshot = metrics_.snapshot();
    DashboardLive live;
    live.serving = true;
    // One entry per refusal reason, in enum order, up to Count.
    for (std::size_t i = 0; i < static_cast<std::size_t>(ReceiverMetrics::Refusal::Count); ++i) {
        auto reason = static_cast<ReceiverMetrics::Refusal>(i);
        live.refusals.emplace_back(ReceiverMetrics::refusalLabel(reason), snapshot.refusedFor(reason));
    }
    live.statuses = snapshot.byStatus;
    live.openConnections = snapshot.openConnections;
    DashboardOptions options;
    options.now = static_cast<int64_t>(time(nullptr));
    options.storeText = options_.store.target.empty() ? "store in " + options_.dataDir : options_.store.describe();
    options.dayparts = options_.dayparts;
    return renderDashboard(*store_, options, live, html, error);
}

void ReceiverServer::setDashboard(AdminListener::PageSource page) {
    std::lock_guard<std::mutex> guard(adminMutex_);
    dashboard_ = std::move(page);
}

bool ReceiverServer::healthy(std::string& reason) {
    // A drain deadline or a stop makes the server report itself unhealthy before the loop has
    // ended.
    if (drainDeadlineMs_.load() != 0 || stopping_.load()) {
        reason = "stopping";
        return false;
    }
    if (!store_) {
        reason = "no store";
        return false;
    }
    // A lookup of an account no one can have: one indexed query, which fails
    // when the database is gone or unreachable.
    std::string hash;
    std::string problem;
    if (store_->accountHash(std::string(), hash, problem) == ReceiverStore::AccountResult::Failed) {
        reason = "the store does not answer";
        return false;
    }
    return true;
}

// Adds 1 to the eventfd counter, so several wakes before the loop reads it merge into one. A
// failed write, such as EAGAIN on a saturated counter, is ignored.
void ReceiverServer::wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

// A second call, including the one from the destructor, only reaches the admin stop and returns,
// because loop_ is already reset. The loop is joined first so no new jobs are queued while the
// workers are stopped.
void ReceiverServer::stop() {
    if (admin_) {
        admin_->stop();
    }
    if (!loop_) {
        return;
    }
    stopping_.store(true);
    wake();
    if (loopThread_.joinable()) {
        loopThread_.join();
    }
    {
        // Taking and releasing queueMutex_ after setting stopping_ means a worker that has checked
        // its predicate is already waiting when notify_all fires, so it cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(queueMutex_);
    }
    queueChanged_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    // Workers leave on stopping_ even with jobs still queued, so the memory those jobs reserved is
    // given back here.
    for (auto& job : jobs_) {
        releaseMemory(job->held);
    }
    jobs_.clear();
    done_.clear();
    loop_.reset();
    if (listenFd_ >= 0) close(listenFd_);
    close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    // Wakes waitForRequests callers, whose predicate now sees stopping_.
    changed_.notify_all();
}

// Does nothing when the loop never started. The deadline is at least 1 ms ahead on the steady
// clock, and it must be nonzero because zero means no drain. stop then ends the workers.
void ReceiverServer::drain(int graceMs) {
    if (!loopThread_.joinable()) {
        return;
    }
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
    drainDeadlineMs_.store(now + std::max(1, graceMs));
    wake();
    loopThread_.join();  // the loop ends when its last request is answered or the grace is over
    stop();
}

// compare_exchange_weak reloads held on failure, so the cap is checked again against the latest
// total before each retry. For example, with a cap of 100, 90 held and 20 asked, it returns false
// and reserves nothing.
bool ReceiverServer::reserveMemory(std::size_t bytes) {
    std::size_t held = heldBytes_.load();
    do {
        if (held + bytes > options_.memoryCapBytes) {
            return false;
        }
    } while (!heldBytes_.compare_exchange_weak(held, held + bytes));
    return true;
}

void ReceiverServer::releaseMemory(std::size_t bytes) {
    if (bytes != 0) {
        heldBytes_.fetch_sub(bytes);
    }
}

// Jobs are taken in FIFO order. Once stopping_ is set a worker returns without taking any more,
// even when jobs_ is not empty.
void ReceiverServer::workerLoop() {
    while (true) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> guard(queueMutex_);
            queueChanged_.wait(guard, [&] { return stopping_.load() || !jobs_.empty(); });
            if (stopping_.load()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            finishJob(*job);
        } catch (const std::exception& failure) {
            // Out of memory, most likely: the request is answered 503 when
            // that much can still be done (the auditor sends it again), and
            // the worker carries on.
            releaseMemory(job->held);
            // Zeroed so that memory finishJob did not release is not given back twice; finishJob
            // zeroes it itself after its own release.
            job->held = 0;
            fprintf(stderr, "qvreceiver: a request was dropped: %s\n", failure.what());
            try {
                std::unique_ptr<Done> done(new Done);
                done->connection = job->connection;
                done->answer.status = 503;
                std::lock_guard<std::mutex> guard(queueMutex_);
                done_.push_back(std::move(done));
            } catch (const std::exception&) {
            }
            wake();
        }
    }
}

namespace {

// A spooled body as the intake reads it: in pieces, never whole.
class SpooledBytes : public BodyBytes {
public:
    // Holds only a reference, so the spool must outlive this object; in finishJob both live for
    // the whole handle call.
    explicit SpooledBytes(const BodySpool& spool) : spool_(spool) {}
    std::size_t size() const override { return spool_.size(); }
    bool read(std::size_t offset, char* out, std::size_t size, std::string& error) const override {
        return spool_.read(offset, out, size, error);
    }

private:
    const BodySpool& spool_;
};

}  // namespace

// A senderOnly job asks only whether the sender checks out, using the body bytes already in
// memory. A spooled job lets the intake read the body from disk in pieces. Any other job carries
// its whole body in the request.
void ReceiverServer::finishJob(Job& job) {
    std::unique_ptr<Done> done(new Done);
    done->connection = job.connection;
    if (job.senderOnly) {
        done->senderOnly = true;
        done->senderAccepted = intake_->checkSender(job.request, job.request.body, false, job.peer, done->answer);
        if (!done->senderAccepted) countAnswer(done->answer);
    } else if (job.spool) {
        SpooledBytes body(*job.spool);
        done->answer = intake_->handle(job.request, job.peer, job.receivedAt, &body);
    } else {
        done->answer = intake_->handle(job.request, job.peer, job.receivedAt);
    }
    // Store failures are logged apart from the answer, rate-limited by reportStoreProblem.
    if (!done->answer.problem.empty()) reportStoreProblem(done->answer.problem);
    countAnswer(done->answer);
    // The request, spool and reserved memory are released here on the worker before the Done is
    // posted, so the memory cap already reflects them when the loop sees the answer.
    job.request = HttpRequest();
    job.spool.reset();
    releaseMemory(job.held);
    job.held = 0;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        done_.push_back(std::move(done));
    }
    wake();
}

void ReceiverServer::countAnswer(const IntakeAnswer& answer) {
    // Only non-negative store times are recorded.
    if (answer.storeMicros >= 0) {
        metrics_.storeTook(answer.storeMicros);
    }
    // A heartbeat is counted as answered on any 200, whatever its outcome.
    if (answer.kind == IntakeAnswer::Kind::Heartbeat && answer.status == 200) heartbeatsAnswered_.fetch_add(1);
    switch (answer.outcome) {
    case IntakeAnswer::Outcome::Stored:
        if (answer.kind == IntakeAnswer::Kind::Heartbeat) {
            metrics_.heartbeat();
        } else {
            metrics_.uploadStored(answer.entries);
        }
        break;
    case IntakeAnswer::Outcome::Duplicate:
        metrics_.duplicate();
        break;
    case IntakeAnswer::Outcome::Conflict:
        metrics_.conflict();
        break;
    // A refusal can count under both Forbidden and Backoff, or under neither when it is neither a
    // 403 nor a backoff.
    case IntakeAnswer::Outcome::Refused:
        if (answer.status == 403) metrics_.refused(ReceiverMetrics::Refusal::Forbidden);
        if (answer.reason == "backoff") metrics_.refused(ReceiverMetrics::Refusal::Backoff);
        break;
    default:
        break;
    }
}

// Only the first line of the problem is compared. The same line within a minute of its last
// printing is only counted; the next printing first reports that count. For example, the same
// error at 0 s, 20 s, 50 s and 70 s prints at 0 s, then at 70 s prints "2 more times" before the
// line again.
void ReceiverServer::reportStoreProblem(const std::string& problem) {
    std::string line = problem.substr(0, problem.find('\n'));
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(problemMutex_);
    if (line == lastProblem_ && now - lastProblemAt_ < std::chrono::minutes(1)) {
        ++problemRepeats_;
        return;
    }
    if (problemRepeats_ != 0) {
        fprintf(stderr, "qvreceiver: the store failed %llu more times: %s\n",
                static_cast<unsigned long long>(problemRepeats_), lastProblem_.c_str());
    }
    fprintf(stderr, "qvreceiver: the store failed (answered 500; the auditor sends it again): %s\n", line.c_str());
    lastProblem_ = line;
    lastProblemAt_ = now;
    problemRepeats_ = 0;
}

// Taken under mutex_ because the loop reads fault_ from its own thread.
void ReceiverServer::setFault(const FaultMode& fault) {
    std::lock_guard<std::mutex> guard(mutex_);
    fault_ = fault;
}

// The fields kept in metrics_ overwrite the locked copy of stats_, and the memory and spool totals
// are read live.
ReceiverServer::Stats ReceiverServer::stats() {
    Stats now;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        now = stats_;
    }
    // What the metrics count is read from them rather than counted twice.
    using Refusal = ReceiverMetrics::Refusal;
    ReceiverMetrics::Snapshot counted = metrics_.snapshot();
    now.uploadsStored = counted.uploadsStored;
    now.duplicates = counted.duplicates;
    now.conflicts = counted.conflicts;
    now.heartbeats = counted.heartbeats;
    now.heartbeatsAnswered = heartbeatsAnswered_.load();
    now.open = counted.openConnections;
    now.refusedPerAddress = counted.refusedFor(Refusal::PerAddress);
    now.refusedCapacity = counted.refusedFor(Refusal::Capacity);
    now.evicted = counted.refusedFor(Refusal::Evicted);
    now.handshakeFailures = counted.refusedFor(Refusal::Handshake);
    now.headTimeouts = counted.refusedFor(Refusal::HeadTimeout);
    now.bodyTimeouts = counted.refusedFor(Refusal::BodyTimeout);
    now.busy = counted.refusedFor(Refusal::Busy);
    now.memoryHeld = heldBytes_.load();
    now.spoolHeld = spoolBudget_ ? spoolBudget_->used() : 0;
    return now;
}

// Stopping ends the wait early. The result is true only when at least n requests were counted,
// whether by wake-up or by timeout.
bool ReceiverServer::waitForRequests(uint64_t n, int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                      [&] { return stats_.requests >= n || stopping_.load(); });
    return stats_.requests >= n;
}

// Returns a copy taken under mutex_, so the caller can use it while the loop keeps appending.
std::vector<std::string> ReceiverServer::requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}
