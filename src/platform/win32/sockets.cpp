// The pools' listening sockets, who holds a port when we cannot have it, and the nudge that
// wakes an idle worker.
#include <winsock2.h>
// These need the types of winsock2.h and windows.h.
#include <iphlpapi.h>
#include <windows.h>

#include <map>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/sockets.h"

namespace {

// The nudge gives up when the port does not take the connection in this time; it is sent again
// soon anyway, and the GUI thread must not wait on it.
constexpr long kNudgeConnectWaitUs = 50000;
// The rest wait for the next round, so that a flood cannot hold the GUI thread.
constexpr int kMostRefusedAtOnce = 64;

std::map<int, SOCKET>& listeners() {
    static std::map<int, SOCKET> open;
    return open;
}

bool startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

sockaddr_in loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Text imagePathOf(DWORD processId) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) {
        return Text();
    }
    char image[MAX_PATH * 2] = {};
    DWORD length = sizeof image;
    const BOOL named = QueryFullProcessImageNameA(process, 0, image, &length);
    CloseHandle(process);
    return named ? Text(image, length) : Text();
}

// Every program listening on the port for 127.0.0.1 or for every address, once each.
std::vector<platform::PortHolder> listenersOf(int port) {
    std::vector<platform::PortHolder> holders;
    ULONG size = 0;
    std::vector<char> table;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls.
    while (result == ERROR_INSUFFICIENT_BUFFER) {
        table.resize(size);
        result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR) {
        return holders;
    }
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        const bool ourAddress =
            row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == htonl(INADDR_ANY);
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || !ourAddress) {
            continue;
        }
        bool known = false;
        for (const platform::PortHolder& holder : holders) {
            known = known || holder.processId == row.dwOwningPid;
        }
        if (!known) {
            holders.push_back(
                {row.dwOwningPid, row.dwOwningPid != 0 ? imagePathOf(row.dwOwningPid) : Text()});
        }
    }
    return holders;
}

// The FastCGI management record that asks for FCGI_MPXS_CONNS: php-cgi.exe answers it without
// running a script and without counting it as a request.
std::string getValuesRecord() {
    const std::string name = "FCGI_MPXS_CONNS";
    std::string body;
    body += static_cast<char>(name.size());
    body += '\0';
    body += name;
    std::string record = {1, 9, 0, 0, 0, static_cast<char>(body.size()), 0, 0};
    return record + body;
}

// Not overlapped, because the workers call a blocking accept() on it. Inheritable, for the
// workers to get it.
SOCKET listeningSocket(int port, bool exclusive) {
    const SOCKET listener = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (listener == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    const BOOL on = TRUE;
    const sockaddr_in address = loopback(port);
    if ((exclusive && setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                 reinterpret_cast<const char*>(&on), sizeof on) != 0) ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        !SetHandleInformation(reinterpret_cast<HANDLE>(listener), HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT)) {
        closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

}  // namespace

HANDLE listenerHandle(int port) {
    const auto found = listeners().find(port);
    return found == listeners().end() ? nullptr : reinterpret_cast<HANDLE>(found->second);
}

namespace platform {

// Exclusive, so that no other program can bind the port beside us and take a share of the
// connections. Windows refuses an exclusive bind while connections that an earlier run's workers
// served still linger in TIME_WAIT, for up to four minutes; with nobody listening there, a plain
// bind is taken instead, which such connections do not hold up. (Wine follows Linux here and lets
// the exclusive bind through.)
bool openListener(int port, std::vector<PortHolder>& holders) {
    if (!startWinsock()) {
        return false;
    }
    SOCKET listener = listeningSocket(port, true);
    if (listener == INVALID_SOCKET) {
        holders = listenersOf(port);
        if (!holders.empty()) {
            return false;
        }
        listener = listeningSocket(port, false);
        if (listener == INVALID_SOCKET) {
            return false;
        }
    }
    listeners()[port] = listener;
    return true;
}

void closeListener(int port) {
    const auto found = listeners().find(port);
    if (found != listeners().end()) {
        closesocket(found->second);
        listeners().erase(found);
    }
}

// The select before each accept keeps the GUI thread from blocking; nobody else accepts here.
void refuseWaitingConnections(int port) {
    const auto found = listeners().find(port);
    if (found == listeners().end()) {
        return;
    }
    for (int taken = 0; taken < kMostRefusedAtOnce; ++taken) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(found->second, &readable);
        timeval none = {0, 0};
        if (select(0, &readable, nullptr, nullptr, &none) != 1) {
            return;
        }
        const SOCKET connection = accept(found->second, nullptr, nullptr);
        if (connection == INVALID_SOCKET) {
            return;
        }
        // A zero linger time resets the connection rather than closing it in order.
        const linger reset = {1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                   sizeof reset);
        closesocket(connection);
    }
}

// Sent and closed at once: the worker that takes it reads the record, answers into a closed
// connection and goes back to accept(), or leaves when it was asked to.
void nudge(int port) {
    if (!startWinsock()) {
        return;
    }
    const SOCKET connection =
        WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (connection == INVALID_SOCKET) {
        return;
    }
    u_long nonBlocking = 1;
    ioctlsocket(connection, static_cast<long>(FIONBIO), &nonBlocking);
    const sockaddr_in address = loopback(port);
    connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(connection, &writable);
    timeval wait = {0, kNudgeConnectWaitUs};
    if (select(0, nullptr, &writable, nullptr, &wait) == 1) {
        const std::string record = getValuesRecord();
        send(connection, record.data(), static_cast<int>(record.size()), 0);
    }
    closesocket(connection);
}

}  // namespace platform
