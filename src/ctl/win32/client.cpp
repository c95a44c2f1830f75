// The Win32 client: the supervisors' hidden windows, WM_COPYDATA, processes held by handle.
#include <windows.h>

#include <map>

#include "ctl/client.h"
#include "platform/win32/unique_handle.h"
#include "protocol/protocol.h"

namespace {

constexpr char kReplyWindowClass[] = "phpkeeper.ControlReply";
constexpr DWORD kWindowPollMs = 50;

struct FoundSupervisor {
    HWND window = nullptr;
    UniqueHandle process;  // to wait for its end; may be empty (another user's, say)
};

std::vector<FoundSupervisor> Found;
std::map<std::uint32_t, UniqueHandle> Held;

std::string failedCall(const char* call) {
    return std::string(call) + " failed (error " + std::to_string(GetLastError()) + ")";
}

struct PendingReply {
    HWND from = nullptr;
    std::optional<std::string> text;
    const std::function<void(const std::string&)>* whileInside = nullptr;
};

// Only the reply of the supervisor that was asked is taken, and only once.
LRESULT onReply(HWND window, HWND from, const COPYDATASTRUCT* data) {
    auto* pending = reinterpret_cast<PendingReply*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (pending == nullptr || pending->text || from != pending->from || data == nullptr ||
        data->dwData != protocol::kReplyTag || (data->cbData != 0 && data->lpData == nullptr)) {
        return FALSE;
    }
    pending->text = std::string(static_cast<const char*>(data->lpData), data->cbData);
    if (pending->whileInside != nullptr && *pending->whileInside) {
        (*pending->whileInside)(*pending->text);
    }
    return TRUE;
}

LRESULT CALLBACK replyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
        return onReply(window, reinterpret_cast<HWND>(wParam),
                       reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

struct ReplyWindow {
    HWND window = nullptr;
    std::string failure;  // what failed when there is no window
};

// A message-only window: it receives the replies and is never seen or enumerated. Made once; a
// failure is kept, so that each request says what it was.
const ReplyWindow& replyWindow() {
    static const ReplyWindow made = [] {
        WNDCLASSEXA windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = replyWindowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = kReplyWindowClass;
        if (RegisterClassExA(&windowClass) == 0) {
            return ReplyWindow{nullptr, failedCall("RegisterClassEx of the reply window")};
        }
        const HWND window = CreateWindowExA(0, kReplyWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                            nullptr, windowClass.hInstance, nullptr);
        if (window == nullptr) {
            return ReplyWindow{nullptr, failedCall("CreateWindowEx of the reply window")};
        }
        return ReplyWindow{window, ""};
    }();
    return made;
}

const FoundSupervisor* found(const client::Supervisor& supervisor) {
    return supervisor.id < Found.size() ? &Found[supervisor.id] : nullptr;
}

// FILETIME counts 100 ns from 1601; the wall clock of the events counts milliseconds from 1970.
constexpr ULONGLONG kTicksPerMs = 10000;
constexpr ULONGLONG kMsFrom1601To1970 = 11644473600000;

ULONGLONG ticksOf(const FILETIME& time) {
    return static_cast<ULONGLONG>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

FILETIME fileTimeOf(ULONGLONG ticks) {
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

HANDLE heldHandle(std::uint32_t processId) {
    const auto held = Held.find(processId);
    return held == Held.end() ? nullptr : held->second.handle;
}

}  // namespace

namespace client {

std::vector<Supervisor> findSupervisors() {
    Found.clear();
    std::vector<Supervisor> supervisors;
    HWND window = nullptr;
    while ((window = FindWindowExA(nullptr, window, protocol::kMainWindowClass, nullptr)) !=
           nullptr) {
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        supervisors.push_back({Found.size(), processId});
        Found.push_back({window, UniqueHandle(OpenProcess(SYNCHRONIZE, FALSE, processId))});
    }
    return supervisors;
}

Answer ask(const Supervisor& supervisor, const std::string& request,
           const std::function<void(const std::string&)>& whileInside) {
    const ReplyWindow& reply = replyWindow();
    const FoundSupervisor* target = found(supervisor);
    if (reply.window == nullptr || target == nullptr) {
        return {AnswerKind::notSent, "",
                reply.window == nullptr ? reply.failure : "no such window"};
    }
    PendingReply pending;
    pending.from = target->window;
    pending.whileInside = &whileInside;
    SetWindowLongPtrA(reply.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&pending));
    COPYDATASTRUCT data = {};
    data.dwData = protocol::kRequestTag;
    data.cbData = static_cast<DWORD>(request.size());
    data.lpData = const_cast<char*>(request.data());
    DWORD_PTR answered = 0;
    // The reply is sent back while this call waits; a thread waiting in SendMessage still takes
    // messages sent to its windows, so it reaches replyWindowProc before this returns.
    SetLastError(0);
    const LRESULT sent =
        SendMessageTimeoutA(target->window, WM_COPYDATA, reinterpret_cast<WPARAM>(reply.window),
                            reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                            static_cast<UINT>(kAnswerTimeoutMs), &answered);
    const DWORD error = GetLastError();
    SetWindowLongPtrA(reply.window, GWLP_USERDATA, 0);
    if (pending.text) {
        return {AnswerKind::replied, *pending.text, ""};
    }
    if (sent != 0) {
        return {AnswerKind::noReply, "", ""};
    }
    if (error == ERROR_TIMEOUT || error == 0) {
        return {AnswerKind::timedOut, "", ""};
    }
    return {AnswerKind::notSent, "",
            "SendMessageTimeout failed (error " + std::to_string(error) + ")"};
}

std::string askToClose(const Supervisor& supervisor) {
    const FoundSupervisor* target = found(supervisor);
    if (target == nullptr) {
        return "no such window";
    }
    return PostMessageA(target->window, WM_CLOSE, 0, 0) ? "" : failedCall("PostMessage");
}

// Without a handle to the process the window's end is the best sign.
bool waitForEnd(const Supervisor& supervisor, std::uint64_t timeoutMs) {
    const FoundSupervisor* target = found(supervisor);
    if (target == nullptr) {
        return true;
    }
    if (target->process) {
        return WaitForSingleObject(target->process.handle, static_cast<DWORD>(timeoutMs)) ==
               WAIT_OBJECT_0;
    }
    const std::uint64_t started = GetTickCount64();
    while (IsWindow(target->window)) {
        if (GetTickCount64() - started >= timeoutMs) {
            return false;
        }
        Sleep(kWindowPollMs);
    }
    return true;
}

bool holdProcess(std::uint32_t processId) {
    UniqueHandle process(OpenProcess(
        PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) {
        return false;
    }
    Held[processId] = std::move(process);
    return true;
}

std::optional<std::string> heldImage(std::uint32_t processId) {
    const HANDLE process = heldHandle(processId);
    char image[1024] = {};
    DWORD length = sizeof image;
    if (process == nullptr || !QueryFullProcessImageNameA(process, 0, image, &length)) {
        return std::nullopt;
    }
    return std::string(image, length);
}

std::optional<std::uint32_t> heldExitCode(std::uint32_t processId) {
    const HANDLE process = heldHandle(processId);
    DWORD exitCode = 0;
    // The wait, not STILL_ACTIVE, says whether it ended: a worker may end with code 259 itself.
    if (process == nullptr || WaitForSingleObject(process, 0) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process, &exitCode)) {
        return std::nullopt;
    }
    return exitCode;
}

bool endHeldProcess(std::uint32_t processId, std::uint32_t exitCode) {
    const HANDLE process = heldHandle(processId);
    return process != nullptr && TerminateProcess(process, exitCode);
}

bool waitForHeldProcesses(const std::vector<std::uint32_t>& processIds, std::uint64_t timeoutMs) {
    const std::uint64_t deadline = GetTickCount64() + timeoutMs;
    for (const std::uint32_t processId : processIds) {
        const HANDLE process = heldHandle(processId);
        const std::uint64_t now = GetTickCount64();
        const DWORD left = static_cast<DWORD>(deadline > now ? deadline - now : 0);
        if (process != nullptr && WaitForSingleObject(process, left) != WAIT_OBJECT_0) {
            return false;
        }
    }
    return true;
}

void releaseHeldProcess(std::uint32_t processId) {
    Held.erase(processId);
}

void sleepMs(std::uint64_t ms) {
    Sleep(static_cast<DWORD>(ms));
}

std::uint64_t nowMs() {
    return GetTickCount64();
}

bool pauseBeforeNextLook(std::uint64_t ms) {
    Sleep(static_cast<DWORD>(ms));
    return true;
}

std::uint64_t wallClockMs() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    return ticksOf(now) / kTicksPerMs - kMsFrom1601To1970;
}

// SystemTimeToTzSpecificLocalTime applies the summer time rule of the moment itself, where
// FileTimeToLocalFileTime would apply today's. A moment Windows cannot convert is shown in UTC.
LocalTime localTime(std::uint64_t wallMs) {
    const FILETIME utcTime = fileTimeOf((wallMs + kMsFrom1601To1970) * kTicksPerMs);
    SYSTEMTIME utc = {};
    SYSTEMTIME local = {};
    FILETIME localFile = {};
    if (!FileTimeToSystemTime(&utcTime, &utc)) {
        return {};
    }
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &localFile)) {
        local = utc;
        localFile = utcTime;
    }
    const auto offsetTicks =
        static_cast<long long>(ticksOf(localFile)) - static_cast<long long>(ticksOf(utcTime));
    return {local.wYear,
            local.wMonth,
            local.wDay,
            local.wHour,
            local.wMinute,
            local.wSecond,
            local.wMilliseconds,
            static_cast<int>(offsetTicks / static_cast<long long>(60000 * kTicksPerMs))};
}

}  // namespace client
