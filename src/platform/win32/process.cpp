// Process set-up, the program's own folders, hidden worker starts, the handles held for every
// process we watch, and the process list.
#include <windows.h>
// Needs the types of windows.h.
#include <psapi.h>

#include <map>
#include <vector>

#include "platform/growing_list.h"
#include "platform/platform.h"
#include "platform/win32/notices.h"
#include "platform/win32/sockets.h"
#include "platform/win32/unique_handle.h"

namespace {

constexpr DWORD kPathBufferSize = 260;
constexpr char kShutdownEventVariable[] = "_FCGI_SHUTDOWN_EVENT_";

// A process's handle, the wait that watches it for its end, and a worker's shutdown event. The
// wait is declared last, so it goes first: no notice is posted once the handles are gone.
struct WatchedProcess {
    UniqueHandle process;
    UniqueHandle shutdownEvent;
    UniqueWait wait;
};

// One open handle per process we watch. While it is open Windows cannot hand the process's ID to
// another process, so a worker that died can never be mistaken for a stranger that took its ID.
std::map<DWORD, WatchedProcess>& heldProcesses() {
    static std::map<DWORD, WatchedProcess> held;
    return held;
}

VOID CALLBACK onWatchedProcessEnded(PVOID context, BOOLEAN /*timedOut*/) {
    postProcessEnded(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(context)));
}

// Without the wait the end is still found by the periodic check.
void holdAndWatch(DWORD processId, HANDLE process, HANDLE shutdownEvent) {
    heldProcesses().erase(processId);
    WatchedProcess& watched = heldProcesses()[processId];
    watched.process = UniqueHandle(process);
    watched.shutdownEvent = UniqueHandle(shutdownEvent);
    watched.wait.waitOnceFor(process, onWatchedProcessEnded,
                             reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(processId)));
}

WatchedProcess* heldProcess(DWORD processId) {
    const auto found = heldProcesses().find(processId);
    return found == heldProcesses().end() ? nullptr : &found->second;
}

bool sameName(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry[name.size()] == '=' &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry.data(),
                          static_cast<int>(name.size()), name.data(),
                          static_cast<int>(name.size())) == CSTR_EQUAL;
}

bool isChanged(const std::string& entry, const platform::WorkerStart& start) {
    if (sameName(entry, kShutdownEventVariable)) {
        return true;
    }
    for (const auto& change : start.environment) {
        if (sameName(entry, change.first)) {
            return true;
        }
    }
    return false;
}

// Our own environment block with the worker's changes: a sequence of "NAME=value\0" ending in
// one more "\0". Entries such as "=C:=C:\x" that keep the current folder of each drive stay.
std::vector<char> environmentBlock(const platform::WorkerStart& start, HANDLE shutdownEvent) {
    std::vector<std::string> entries;
    char* strings = GetEnvironmentStringsA();
    for (const char* entry = strings; entry != nullptr && *entry != '\0';
         entry += lstrlenA(entry) + 1) {
        if (!isChanged(entry, start)) {
            entries.emplace_back(entry);
        }
    }
    if (strings != nullptr) {
        FreeEnvironmentStringsA(strings);
    }
    for (const auto& [name, value] : start.environment) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    entries.push_back(std::string(kShutdownEventVariable) + "=" +
                      std::to_string(reinterpret_cast<ULONG_PTR>(shutdownEvent)));
    std::vector<char> block;
    for (const std::string& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// The one attribute a worker of the shared listener is started with: the handles it may
// inherit, so that it gets its own two and never another worker's event or another pool's
// listener.
struct InheritedHandles {
    std::vector<char> storage;
    HANDLE handles[2] = {};

    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    }
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (!storage.empty()) {
            DeleteProcThreadAttributeList(list());
        }
    }
};

bool limitInheritance(InheritedHandles& inherited, HANDLE listener, HANDLE shutdownEvent) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    inherited.storage.resize(size);
    if (!InitializeProcThreadAttributeList(inherited.list(), 1, 0, &size)) {
        inherited.storage.clear();
        return false;
    }
    inherited.handles[0] = listener;
    inherited.handles[1] = shutdownEvent;
    return UpdateProcThreadAttribute(inherited.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited.handles, sizeof inherited.handles, nullptr,
                                     nullptr) != FALSE;
}

const char* folderOrNull(const Text& folder) {
    return folder.empty() ? nullptr : folder.c_str();
}

// A worker that binds its own socket: no standard handles, nothing inherited, our environment.
PROCESS_INFORMATION startOwnSocketWorker(const platform::WorkerStart& start) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // With STARTF_USESTDHANDLES and the three handles left null, the worker has no standard
    // input, output or error.
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION started = {};
    // CreateProcess may write into the command line, so it gets a copy of its own.
    Text commandLine = start.arguments;
    CreateProcessA(start.exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                   folderOrNull(start.workingDirectory), &startup, &started);
    return started;
}

// A worker of the shared listener, in the form php-cgi.exe recognises: the listener as standard
// input, standard output and error INVALID_HANDLE_VALUE, and its shutdown event by value.
PROCESS_INFORMATION startSharedListenerWorker(const platform::WorkerStart& start, HANDLE listener,
                                              HANDLE shutdownEvent) {
    STARTUPINFOEXA startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = listener;
    startup.StartupInfo.hStdOutput = INVALID_HANDLE_VALUE;
    startup.StartupInfo.hStdError = INVALID_HANDLE_VALUE;
    InheritedHandles inherited;
    DWORD flags = 0;
    // Without the list every inheritable handle of ours would pass on: the other pools' listeners
    // and the other workers' events. The worker would still serve, so the start goes ahead.
    if (limitInheritance(inherited, listener, shutdownEvent)) {
        startup.lpAttributeList = inherited.list();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    std::vector<char> environment = environmentBlock(start, shutdownEvent);
    PROCESS_INFORMATION started = {};
    Text commandLine = start.arguments;
    CreateProcessA(start.exePath.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                   environment.data(), folderOrNull(start.workingDirectory), &startup.StartupInfo,
                   &started);
    return started;
}

HANDLE inheritableEvent() {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    return CreateEventA(&inheritable, TRUE, FALSE, nullptr);
}

}  // namespace

namespace platform {

// A crashing php-cgi.exe must end, not wait behind a dialog that nobody sees while its slot
// stays empty; the workers inherit the mode.
void disableErrorDialogs() {
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
}

void setCurrentDirectory(const Text& path) {
    SetCurrentDirectoryA(path.c_str());
}

Text ownModulePath() {
    char buffer[kPathBufferSize] = {};
    const DWORD length = GetModuleFileNameA(nullptr, buffer, kPathBufferSize);
    return Text(buffer, length < kPathBufferSize ? length : kPathBufferSize - 1);
}

Text systemDirectory() {
    char buffer[kPathBufferSize] = {};
    const UINT length = GetSystemDirectoryA(buffer, kPathBufferSize);
    // A result as large as the buffer is the size it would have needed, not a path.
    if (length == 0 || length >= kPathBufferSize) {
        return Text();
    }
    return Text(buffer, length);
}

std::optional<Text> environmentVariable(const Text& name) {
    std::vector<char> value(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return Text();
        }
        if (length < value.size()) {
            return Text(value.data(), length);
        }
        value.resize(length);
    }
}

ProcessId spawnWorker(const WorkerStart& start) {
    PROCESS_INFORMATION started = {};
    HANDLE shutdownEvent = nullptr;
    if (start.sharedPort == 0) {
        started = startOwnSocketWorker(start);
    } else {
        const HANDLE listener = listenerHandle(start.sharedPort);
        shutdownEvent = listener != nullptr ? inheritableEvent() : nullptr;
        if (shutdownEvent != nullptr) {
            started = startSharedListenerWorker(start, listener, shutdownEvent);
        }
    }
    if (started.hThread != nullptr) {
        CloseHandle(started.hThread);
    }
    if (started.hProcess == nullptr) {
        if (shutdownEvent != nullptr) {
            CloseHandle(shutdownEvent);
        }
        return 0;
    }
    holdAndWatch(started.dwProcessId, started.hProcess, shutdownEvent);
    return started.dwProcessId;
}

bool watchProcess(ProcessId id) {
    if (id == 0 || heldProcess(id) != nullptr) {
        return false;
    }
    const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr) {
        return false;
    }
    holdAndWatch(id, process, nullptr);
    return true;
}

void releaseProcessHold(ProcessId id) {
    heldProcesses().erase(id);
}

// The handle's signal, not STILL_ACTIVE, says whether it ended: a process may exit with 259.
std::optional<std::uint32_t> exitCodeOf(ProcessId id) {
    const WatchedProcess* watched = heldProcess(id);
    if (watched == nullptr || WaitForSingleObject(watched->process.handle, 0) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(watched->process.handle, &code)) {
        return std::nullopt;
    }
    return code;
}

bool endProcess(ProcessId id, std::uint32_t exitCode) {
    const WatchedProcess* watched = heldProcess(id);
    return watched != nullptr && TerminateProcess(watched->process.handle, exitCode) != FALSE;
}

bool askToLeave(ProcessId id) {
    const WatchedProcess* watched = heldProcess(id);
    return watched != nullptr && watched->shutdownEvent &&
           SetEvent(watched->shutdownEvent.handle) != FALSE;
}

std::uint64_t nowMs() {
    return GetTickCount64();
}

// EnumProcesses gives exactly the IDs the check compares, and under Wine it costs a third of the
// CPU time of a Tool Help snapshot, which a check pays once per worker.
std::optional<std::vector<ProcessId>> listProcesses() {
    static_assert(sizeof(DWORD) == sizeof(ProcessId));
    return listUntilItFits(1024, [](std::uint32_t* ids, std::size_t room) {
        const auto capacity = static_cast<DWORD>(room * sizeof(DWORD));
        DWORD filled = 0;
        return K32EnumProcesses(reinterpret_cast<DWORD*>(ids), capacity, &filled)
                   ? std::optional<std::size_t>(filled / sizeof(DWORD))
                   : std::nullopt;
    });
}

}  // namespace platform
