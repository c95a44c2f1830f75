// The hidden main window: it carries the supervision timer and the message loop, and its
// window procedure only dispatches.
#include <windows.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/win32/notices.h"
#include "protocol/protocol.h"

namespace {

constexpr UINT_PTR kSupervisionTimerId = 1;
// One-shot: the moment the portable code asked to be woken for.
constexpr UINT_PTR kWakeTimerId = 2;
// A tool that asked and then hung cannot hold the supervisor for longer than this.
constexpr UINT kReplyTimeoutMs = 2000;
constexpr int kWindowWidth = 380;
constexpr int kWindowHeight = 250;
// A fixed border with caption, system menu and minimize box; never shown.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr int kLoopFailedExitCode = 3;

platform::WindowHandlers Handlers{};
HWND MainWindow = nullptr;
// Read by the wait callbacks, which run in the wait thread. Set before the first worker starts,
// which is before CreateWindowEx returns.
std::atomic<HWND> NoticeWindow{nullptr};

LRESULT onCreate(HWND window) {
    // The timer is armed before the first launch, so the first check is due one period after
    // the window was built however long the launch takes.
    if (SetTimer(window, kSupervisionTimerId, Handlers.tickPeriodMs, nullptr) == 0) {
        return -1;
    }
    NoticeWindow = window;
    Handlers.onCreated();
    return 0;
}

LRESULT onTimer(HWND window, WPARAM timerId) {
    if (timerId == kSupervisionTimerId) {
        Handlers.onTick();
    } else if (timerId == kWakeTimerId) {
        KillTimer(window, kWakeTimerId);
        Handlers.onWake();
    }
    return 0;
}

LRESULT onDestroy(HWND window) {
    NoticeWindow = nullptr;
    KillTimer(window, kSupervisionTimerId);
    KillTimer(window, kWakeTimerId);
    PostQuitMessage(0);
    return 0;
}

// The reply goes to the window the request names, never to our own, which would take it for a
// request of its own. SMTO_BLOCK keeps another request from being answered inside this one.
void sendReply(HWND window, HWND asker, const Text& reply) {
    if (asker == nullptr || asker == window || !IsWindow(asker)) {
        return;
    }
    COPYDATASTRUCT data = {};
    data.dwData = protocol::kReplyTag;
    data.cbData = static_cast<DWORD>(reply.size());
    data.lpData = const_cast<char*>(reply.data());
    DWORD_PTR ignored = 0;
    SendMessageTimeoutA(asker, WM_COPYDATA, reinterpret_cast<WPARAM>(window),
                        reinterpret_cast<LPARAM>(&data), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                        kReplyTimeoutMs, &ignored);
}

// Any program of the desktop can send this; what is not a request of ours, or is larger than
// any request, is not looked at.
LRESULT onCopyData(HWND window, HWND asker, const COPYDATASTRUCT* data) {
    if (data == nullptr || data->dwData != protocol::kRequestTag ||
        data->cbData > protocol::kMaxRequestBytes ||
        (data->cbData != 0 && data->lpData == nullptr)) {
        return FALSE;
    }
    const Text request(static_cast<const char*>(data->lpData), data->cbData);
    DWORD askerProcessId = 0;
    if (asker != nullptr && IsWindow(asker)) {
        GetWindowThreadProcessId(asker, &askerProcessId);
    }
    const platform::RequestAnswer answer = Handlers.onRequest(request, askerProcessId);
    sendReply(window, asker, answer.reply);
    if (answer.endSupervisor) {
        DestroyWindow(window);
    }
    return TRUE;
}

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            return onCreate(window);
        case WM_TIMER:
            return onTimer(window, wParam);
        case kProcessEndedMessage:
            Handlers.onProcessEnded(static_cast<ProcessId>(wParam));
            return 0;
        case kFolderChangedMessage:
            // A watch ended meanwhile has nothing more to say.
            if (rearmFolderWatch(static_cast<int>(wParam))) {
                Handlers.onFolderChanged(static_cast<int>(wParam));
            }
            return 0;
        case WM_COPYDATA:
            return onCopyData(window, reinterpret_cast<HWND>(wParam),
                              reinterpret_cast<const COPYDATASTRUCT*>(lParam));
        case WM_DESTROY:
            return onDestroy(window);
        default:
            break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

bool registerMainWindowClass(HINSTANCE instance) {
    WNDCLASSEXA windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = mainWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = protocol::kMainWindowClass;
    return RegisterClassExA(&windowClass) != 0;
}

}  // namespace

void postProcessEnded(DWORD processId) {
    const HWND window = NoticeWindow;
    if (window != nullptr) {
        PostMessageA(window, kProcessEndedMessage, processId, 0);
    }
}

void postFolderChanged(int id) {
    const HWND window = NoticeWindow;
    if (window != nullptr) {
        PostMessageA(window, kFolderChangedMessage, static_cast<WPARAM>(id), 0);
    }
}

namespace platform {

bool buildMainWindow(WindowHandlers handlers) {
    Handlers = handlers;
    const HINSTANCE instance = GetModuleHandleA(nullptr);
    if (!registerMainWindowClass(instance)) {
        return false;
    }
    const int left = (GetSystemMetrics(SM_CXSCREEN) - kWindowWidth) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - kWindowHeight) / 2;
    // No WS_VISIBLE and no ShowWindow: the window never appears, so it has no taskbar button.
    MainWindow = CreateWindowExA(0, protocol::kMainWindowClass, "", kWindowStyle, left, top,
                                 kWindowWidth, kWindowHeight, nullptr, nullptr, instance, nullptr);
    return MainWindow != nullptr;
}

void wakeAfter(std::uint32_t ms) {
    if (MainWindow != nullptr) {
        // A new SetTimer with the same ID replaces the moment asked for before.
        SetTimer(MainWindow, kWakeTimerId, ms < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM : ms,
                 nullptr);
    }
}

// Posted, so that the handler that asks runs to its end before the window goes.
void closeMainWindow() {
    if (MainWindow != nullptr) {
        PostMessageA(MainWindow, WM_CLOSE, 0, 0);
    }
}

int runMessageLoop() {
    MSG message = {};
    BOOL got = FALSE;
    while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // A quit message posted to the thread ends the loop with the window still there.
    if (IsWindow(MainWindow)) {
        DestroyWindow(MainWindow);
    }
    MainWindow = nullptr;
    return got == 0 ? static_cast<int>(message.wParam) : kLoopFailedExitCode;
}

}  // namespace platform
