// Owns one kernel handle, or one registered wait, and lets go of it exactly once.
#pragma once

#include <windows.h>

#include <utility>

struct UniqueHandle {
    HANDLE handle = nullptr;

    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE owned) : handle(owned) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle = std::exchange(other.handle, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { close(); }

    explicit operator bool() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

    void close() {
        if (*this) {
            CloseHandle(handle);
        }
        handle = nullptr;
    }
};

// A wait registered with RegisterWaitForSingleObject. Unregistering it with INVALID_HANDLE_VALUE
// waits for a callback already under way, so that none runs once this is gone: whatever the wait
// watches must outlive it.
struct UniqueWait {
    HANDLE wait = nullptr;

    UniqueWait() = default;
    UniqueWait(const UniqueWait&) = delete;
    UniqueWait& operator=(const UniqueWait&) = delete;
    ~UniqueWait() { reset(); }

    void reset() {
        if (wait != nullptr) {
            UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
        }
        wait = nullptr;
    }

    // Calls `callback(context)` once, in the wait thread itself, when `object` is signalled. The
    // callbacks only post a message, so no pool thread comes and goes for them. False when
    // Windows would not wait.
    bool waitOnceFor(HANDLE object, WAITORTIMERCALLBACK callback, PVOID context) {
        reset();
        if (!RegisterWaitForSingleObject(&wait, object, callback, context, INFINITE,
                                         WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
            wait = nullptr;
        }
        return wait != nullptr;
    }
};
