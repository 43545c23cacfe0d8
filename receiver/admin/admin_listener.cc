#include "receiver/admin/admin_listener.h"

#include "receiver/net/listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kChallenge[] = "WWW-Authenticate: Basic realm=\"qvreceiver\"\r\n";
const char kAdminUser[] = "admin";
// After the answer, how long and how much a client may still send before
// the connection is closed under it.
const int kLingerMs = 1000;
const std::size_t kLingerBytes = 64 * 1024;

long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AdminListener::Answer text(int status, const std::string& body) {
    AdminListener::Answer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64, padding optional. False on any other character.
bool decodeBase64(const std::string& text, std::string& out) {
    std::string::size_type end = text.find_last_not_of('=');
    end = end == std::string::npos ? 0 : end + 1;
    if (text.size() - end > 2) return false;
    out.clear();
    unsigned bits = 0;
    int held = 0;
    for (std::string::size_type i = 0; i < end; ++i) {
        int value = base64Value(text[i]);
        if (value < 0) return false;
        bits = (bits << 6) | static_cast<unsigned>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xff);
        }
    }
    return held < 6;  // a lone sixth of a byte is no encoding of anything
}

// The user name and password of an "Authorization: Basic ..." value.
bool basicCredential(const std::string* authorization, std::string& user, std::string& password) {
    if (authorization == nullptr || authorization->size() < 6 ||
        strncasecmp(authorization->c_str(), "Basic ", 6) != 0) {
        return false;
    }
    std::string::size_type start = authorization->find_first_not_of(' ', 6);
    std::string decoded;
    if (start == std::string::npos || !decodeBase64(authorization->substr(start), decoded)) {
        return false;
    }
    std::string::size_type colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

}  // namespace

AdminListener::AdminListener(const AdminOptions& options, const Sources& sources)
    : options_(options), sources_(sources), listenFd_(-1), wakeFd_(-1), port_(0), stopping_(false) {}

AdminListener::~AdminListener() {
    stop();
}

bool AdminListener::start(std::string& error) {
    if (listenFd_ >= 0) {
        error = "the admin listener is already running";
        return false;
    }
    listenFd_ = listenOn(options_.host, options_.port, 64, port_, error);
    if (listenFd_ < 0) {
        error = "the admin listener: " + error;
        return false;
    }
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        error = std::string("cannot create an eventfd: ") + strerror(errno);
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    stopping_.store(false);
    try {
        for (int i = 0; i < std::max(1, options_.handlers); ++i) {
            handlers_.emplace_back(&AdminListener::handlerLoop, this);
        }
    } catch (const std::exception& failure) {
        error = std::string("cannot start the admin handlers: ") + failure.what();
        stop();
        return false;
    }
    return true;
}

void AdminListener::stop() {
    if (listenFd_ < 0) {
        return;
    }
    stopping_.store(true);
    // Never read, so it stays readable and wakes every handler, now and later.
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
    for (auto& handler : handlers_) {
        handler.join();
    }
    handlers_.clear();
    close(listenFd_);
    close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

bool AdminListener::waitFor(int fd, short events, long long deadlineMs) {
    while (!stopping_.load()) {
        long long left = deadlineMs - steadyMs();
        if (left <= 0) {
            return false;
        }
        pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(std::min(left, 1000LL)));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0 && fds[0].revents != 0) {
            return true;
        }
    }
    return false;
}

void AdminListener::handlerLoop() {
    while (!stopping_.load()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (stopping_.load()) {
            return;
        }
        // Every handler wakes for one newcomer; one of them gets it.
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: a pause instead of a spin on a
                // listener that stays readable.
                pollfd wake = {wakeFd_, POLLIN, 0};
                poll(&wake, 1, 100);
            }
            continue;
        }
        try {
            serve(fd);
        } catch (const std::exception& failure) {
            fprintf(stderr, "qvreceiver: an admin connection was dropped: %s\n", failure.what());
        }
        close(fd);
    }
}

void AdminListener::serve(int fd) {
    long long deadline = steadyMs() + options_.headTimeoutMs;
    RequestLimits limits;
    limits.maxHeaderBytes = options_.maxHeadBytes;
    limits.maxHeaderCount = 100;  // the byte bound is the one that matters
    limits.maxBodyBytes = std::numeric_limits<std::size_t>::max();
    std::string received;
    HttpRequest request;
    std::size_t bodyStart = 0;
    std::size_t bodyLength = 0;
    ParseStatus parsed;
    while ((parsed = parseHead(received, limits, request, bodyStart, bodyLength)) == ParseStatus::Incomplete) {
        if (!waitFor(fd, POLLIN, deadline)) {
            return;  // no head in time, or stopping: closed without a word
        }
        char buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
        if (got > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
    }
    Answer answer;
    bool head = false;
    if (parsed == ParseStatus::Complete) {
        head = request.method == "HEAD";
        answer = respond(request);
    } else if (parsed == ParseStatus::LengthRequired) {
        answer = text(405, "only GET and HEAD are answered here\n");  // a POST without a length
        answer.extraHeaders = "Allow: GET, HEAD\r\n";
    } else {
        answer = text(400, "not a request this server can read\n");
    }
    received.clear();
    sendAll(fd, format(answer, !head));
    linger(fd);
}

void AdminListener::sendAll(int fd, const std::string& bytes) {
    long long deadline = steadyMs() + options_.writeTimeoutMs;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t wrote = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline)) return;
        } else {
            return;
        }
    }
}

// Says goodbye and lets the client hang up first: request bytes left unread
// would turn the close into a reset that can eat the answer.
void AdminListener::linger(int fd) {
    shutdown(fd, SHUT_WR);
    long long deadline = steadyMs() + kLingerMs;
    std::size_t discarded = 0;
    char buffer[4096];
    while (discarded < kLingerBytes && waitFor(fd, POLLIN, deadline)) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
        if (got > 0) discarded += static_cast<std::size_t>(got);
    }
}

std::string AdminListener::format(const Answer& answer, bool withBody) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) +
                      "\r\nContent-Type: " + answer.contentType +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n" + answer.extraHeaders + "\r\n";
    if (withBody) out += answer.body;
    return out;
}

AdminListener::Answer AdminListener::respond(const HttpRequest& request) {
    try {
        if (request.method != "GET" && request.method != "HEAD") {
            Answer answer = text(405, "only GET and HEAD are answered here\n");
            answer.extraHeaders = "Allow: GET, HEAD\r\n";
            return answer;
        }
        std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/healthz") {
            std::string reason;
            if (!sources_.health) return text(200, "ok\n");
            return sources_.health(reason) ? text(200, "ok\n") : text(503, reason + "\n");
        }
        return authenticated(request, path);
    } catch (const std::exception&) {
        return text(500, "the answer could not be made\n");
    }
}

AdminListener::Answer AdminListener::authenticated(const HttpRequest& request, const std::string& path) {
    std::string stored;
    std::string error;
    Lookup found = sources_.passwordHash ? sources_.passwordHash(stored, error) : Lookup::NotSet;
    if (found == Lookup::Failed) {
        fprintf(stderr, "qvreceiver: the admin password could not be read: %s\n", error.c_str());
        return text(503, "the store did not answer; try again\n");
    }
    if (found == Lookup::NotSet) {
        return text(503, "no admin password is set yet: run qvreceiver admin-password\n");
    }
    std::string user;
    std::string password;
    bool accepted = basicCredential(request.header("Authorization"), user, password) && user == kAdminUser;
    if (accepted) {
        // One check at a time: a client guessing passwords costs the
        // receiver one core's worth of key derivations at most, whatever
        // the number of handlers.
        std::lock_guard<std::mutex> guard(checkMutex_);
        accepted = credentials_.verify(kAdminUser, password, stored);
    }
    if (!accepted) {
        Answer answer = text(401, "the admin user name and password are needed\n");
        answer.extraHeaders = kChallenge;
        return answer;
    }
    if (path == "/") {
        Answer answer;
        if (!sources_.dashboard || !sources_.dashboard(answer.body, error)) {
            fprintf(stderr, "qvreceiver: the dashboard could not be made: %s\n",
                    sources_.dashboard ? error.c_str() : "no dashboard");
            return text(500, "the dashboard could not be made\n");
        }
        answer.status = 200;
        answer.contentType = "text/html; charset=utf-8";
        return answer;
    }
    if (path == "/metrics") {
        Answer answer = text(200, sources_.metrics ? sources_.metrics() : std::string());
        answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return answer;
    }
    return text(404, "no such page\n");
}
