/*
 * Serves the virtual module to one TCP client at a time from a single I/O thread. The constructor
 * binds the listener and reads back the port actually bound. It then hooks the module's output to
 * send and its link control to goOffline and goOnline, and starts _run. Close, reset, refuse,
 * accept and offline requests only set atomic flags or request_ and call wake. _run carries them
 * out at the top of its next pass, and only it opens or closes sockets. clientFd_ is also read by
 * send on the caller's thread, so it is read and changed only under lock_.
 */
#include "TcpTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vmod {

TcpTransport::TcpTransport(Module& module, uint16_t port, const std::string& address)
    : module_(module), address_(address), port_(port) {
    std::string why;
    listenFd_ = listen(&why);
    if (listenFd_ < 0)
        throw std::runtime_error(why);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // With port 0 the system picks a free port. Storing it here lets _keepListener bind that same
    // port again after going offline.
    port_ = ntohs(sa.sin_port);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        close(listenFd_);
        throw std::runtime_error("eventfd failed");
    }
    listening_ = true;
    module_.attach([this](const uint8_t* b, size_t n) { send(b, n); });
    module_.setLinkControl({[this](bool orderly) { goOffline(orderly); }, [this] { goOnline(); }});
    thread_ = std::thread([this] { _run(); });
}

// Binds address_:port_ with a backlog of 4. SO_REUSEADDR lets the port be bound again right after
// an earlier listener on it closed. why is filled only when given, so _keepListener passes null
// and simply retries later.
int TcpTransport::listen(std::string* why) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why)
            *why = "socket failed";
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        close(fd);
        if (why)
            *why = "cannot listen on " + address_ + ":" + std::to_string(port_);
        return -1;
    }
    return fd;
}

// Unhooks the module before stopping the thread, then closes the client under lock_ because send
// may still look at it.
TcpTransport::~TcpTransport() {
    module_.setLinkControl({});
    module_.detach();
    stop_ = true;
    wake();
    thread_.join();
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (clientFd_ >= 0)
            close(clientFd_);
        clientFd_ = -1;
    }
    if (listenFd_ >= 0)
        close(listenFd_);
    close(wakeFd_);
}

bool TcpTransport::connected() const {
    std::lock_guard<std::mutex> hold(lock_);
    return clientFd_ >= 0;
}

void TcpTransport::wake() {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

// request_ 1 asks _currentClient for an orderly close and 2 asks for a reset. A second request
// before the thread runs replaces the first.
void TcpTransport::closeConnection() {
    request_ = 1;
    wake();
}

void TcpTransport::resetConnection() {
    request_ = 2;
    wake();
}

void TcpTransport::goOffline(bool orderly) {
    offline_ = true; // first: the I/O thread closes the listener before it drops the client
    request_ = orderly ? 1 : 2;
    wake();
}

void TcpTransport::goOnline() {
    offline_ = false;
    wake();
}

void TcpTransport::setRefusing(bool refusing) {
    refusing_ = refusing;
    wake();
}

void TcpTransport::setAccepting(bool accepting) {
    accepting_ = accepting;
    wake();
}

// SO_LINGER on with a zero timeout makes close send a reset instead of the normal end of stream.
// Without a client, nothing happens.
void TcpTransport::dropClient(bool reset) {
    if (clientFd_ < 0)
        return;
    if (reset) {
        struct linger drop = {1, 0};
        setsockopt(clientFd_, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    }
    close(clientFd_);
    clientFd_ = -1;
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps a full
// socket buffer from blocking.
void TcpTransport::send(const uint8_t* bytes, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    if (clientFd_ < 0) {
        module_.noteDropped(count);
        return;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::send(clientFd_, bytes + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a host that does not read loses bytes instead of stalling the module
        done += static_cast<size_t>(n);
    }
    if (done < count)
        module_.noteDropped(count - done);
}

// Each pass applies the listener state, then pending drop requests, then polls the eventfd, the
// listener and the client. The listener is polled only while accepting and open, and -1 entries
// are ignored by poll.
void TcpTransport::_run() {
    while (!stop_) {
        const bool closed = _keepListener();
        const int client = _currentClient();
        pollfd fds[3] = {{wakeFd_, POLLIN, 0},
                         {accepting_ && listenFd_ >= 0 ? listenFd_ : -1, POLLIN, 0},
                         {client, POLLIN, 0}};
        // Without a listener that should be there (the port was taken meanwhile): try again.
        const int timeout = !closed && listenFd_ < 0 ? 100 : -1;
        // Any poll failure other than an interrupt ends the I/O thread.
        if (poll(fds, 3, timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
        // Starts over after an accept, because _acceptClient already closed the descriptor held in
        // client, so it must not be read on this pass.
        if ((fds[1].revents & POLLIN) && _acceptClient())
            continue; // poll the new connection
        // POLLHUP and POLLERR also go to _readClient, whose recv then returns 0 or an error and
        // drops the client.
        if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
            _readClient(client);
    }
}

bool TcpTransport::_keepListener() {
    // Only this thread opens and closes the listener once it runs. An offline module closes it
    // before it drops the connection: a host that sees the drop finds nobody listening.
    const bool closed = offline_ || refusing_;
    if (closed && listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        listening_ = false;
    } else if (!closed && listenFd_ < 0) {
        listenFd_ = listen(nullptr);
        listening_ = listenFd_ >= 0;
    }
    return closed;
}

int TcpTransport::_currentClient() {
    std::lock_guard<std::mutex> hold(lock_);
    // exchange(0) takes the request and clears it in one step, so each request is carried out
    // once.
    int req = request_.exchange(0);
    if (req != 0)
        dropClient(req == 2);
    return clientFd_;
}

bool TcpTransport::_acceptClient() {
    // TCP_NODELAY sends small replies at once. Any previous client is closed in the orderly way
    // and replaced by the new one.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return false;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> hold(lock_);
    dropClient(false);
    clientFd_ = fd;
    connections_++;
    return true;
}

// n == 0 is the client's end of stream, and any error other than EAGAIN or EINTR also drops the
// client. The equality check keeps a stale descriptor from dropping a client that replaced it.
void TcpTransport::_readClient(int client) {
    uint8_t buffer[4096];
    ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        module_.receive(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        std::lock_guard<std::mutex> hold(lock_);
        if (clientFd_ == client)
            dropClient(false);
    }
}

} // namespace vmod
