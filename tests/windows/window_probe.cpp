// velkor-window-probe: drives and reads the Windows program's window from
// another process, as a user would, for the Wine stage of scripts/test.
//
//   velkor-window-probe wait-window TITLE SECONDS   a top-level window titled TITLE appears
//   velkor-window-probe wait-gone TITLE SECONDS     no such window is left
//   velkor-window-probe rect TITLE PART             prints "x y width height" on the screen of the
//                                                   window's PART: host (the host field), tabs (the
//                                                   notebook's row of tabs) or cells (the chain grid's cells)
//   velkor-window-probe type TITLE TEXT             types TEXT and Enter into the focused control
//   velkor-window-probe wait-status TITLE TEXT SECONDS  the status bar's first field reads TEXT
//   velkor-window-probe page TITLE                  prints the index of the notebook's page shown
//   velkor-window-probe close TITLE                 asks the window to close
//
// The mouse is the X server's (xdotool, from the test script): Wine's own
// synthetic clicks do not reach every control.
// Exit status 0 when done, 1 when the window or the state did not come.
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::wstring widened(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], length);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

std::string narrowed(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &narrow[0], length, nullptr, nullptr);
    narrow.resize(std::strlen(narrow.c_str()));
    return narrow;
}

// Window texts are read by the system across processes.
std::wstring textOf(HWND window) {
    wchar_t buffer[512] = L"";
    SendMessageTimeoutW(window, WM_GETTEXT, sizeof buffer / sizeof buffer[0], reinterpret_cast<LPARAM>(buffer),
                        SMTO_ABORTIFHUNG, 2000, nullptr);
    return buffer;
}

std::wstring classOf(HWND window) {
    wchar_t buffer[256] = L"";
    GetClassNameW(window, buffer, 256);
    return buffer;
}

HWND topLevel(const std::wstring& title) {
    struct Search {
        const std::wstring* title;
        HWND found;
    } search{&title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            if (!IsWindowVisible(window) || textOf(window) != *s->title) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<HWND> descendants(HWND parent) {
    std::vector<HWND> all;
    EnumChildWindows(
        parent,
        [](HWND window, LPARAM data) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&all));
    return all;
}

HWND firstVisible(HWND parent, const wchar_t* className) {
    for (HWND window : descendants(parent))
        if (IsWindowVisible(window) && _wcsicmp(classOf(window).c_str(), className) == 0) return window;
    return nullptr;
}

// The notebook's tabs: the toolkit subclasses the system's tab control under a name of its own.
HWND notebookTabs(HWND frame) {
    HWND tabs = firstVisible(frame, L"_wx_SysTabCtl32");
    return tabs ? tabs : firstVisible(frame, WC_TABCONTROLW);
}

template <typename Condition>
bool waitFor(double seconds, Condition condition) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

HWND requireWindow(const std::wstring& title) {
    HWND window = topLevel(title);
    if (!window) {
        std::fprintf(stderr, "no window titled \"%s\"\n", narrowed(title).c_str());
        std::exit(1);
    }
    return window;
}

void send(std::vector<INPUT> inputs) {
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void printRect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

// Presses the keys in turn and releases them in reverse, as a chord.
void pressKeys(const std::vector<WORD>& keys) {
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        INPUT down{};
        down.type = INPUT_KEYBOARD;
        down.ki.wVk = key;
        inputs.push_back(down);
    }
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        INPUT up{};
        up.type = INPUT_KEYBOARD;
        up.ki.wVk = *key;
        up.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(up);
    }
    send(inputs);
}

void typeText(const std::wstring& text) {
    for (wchar_t c : text) {
        INPUT down{};
        down.type = INPUT_KEYBOARD;
        down.ki.wScan = c;
        down.ki.dwFlags = KEYEVENTF_UNICODE;
        INPUT up = down;
        up.ki.dwFlags |= KEYEVENTF_KEYUP;
        send({down, up});
    }
    pressKeys({VK_RETURN});
}

// The chain grid's cell area: the widest of the grid's own child windows
// (row labels, column labels, corner, cells), the grid being the one window
// of the frame with exactly four of them.
HWND gridCells(HWND frame) {
    for (HWND window : descendants(frame)) {
        if (!IsWindowVisible(window)) continue;
        std::vector<HWND> parts;
        for (HWND child : descendants(window))
            if (GetParent(child) == window) parts.push_back(child);
        if (parts.size() != 4) continue;
        HWND widest = nullptr;
        long widestArea = -1;
        for (HWND part : parts) {
            RECT rect{};
            GetWindowRect(part, &rect);
            const long area = static_cast<long>(rect.right - rect.left) * (rect.bottom - rect.top);
            if (area > widestArea) {
                widestArea = area;
                widest = part;
            }
        }
        return widest;
    }
    return nullptr;
}

int usage() {
    std::fprintf(stderr, "usage: velkor-window-probe COMMAND TITLE [ARGUMENTS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    const std::wstring title = widened(argv[2]);

    if (command == "wait-window" && argc == 4) {
        HWND found = nullptr;
        if (!waitFor(std::atof(argv[3]), [&] { return (found = topLevel(title)) != nullptr; })) {
            std::fprintf(stderr, "no window titled \"%s\" appeared\n", argv[2]);
            return 1;
        }
        printRect(found);
        return 0;
    }
    if (command == "wait-gone" && argc == 4) return waitFor(std::atof(argv[3]), [&] { return !topLevel(title); }) ? 0 : 1;

    HWND frame = requireWindow(title);
    if (command == "type" && argc == 4) {
        SetForegroundWindow(frame);
        typeText(widened(argv[3]));
        return 0;
    }
    if (command == "rect" && argc == 4) {
        const std::string part = argv[3];
        HWND found = part == "host"    ? firstVisible(frame, L"Edit")
                     : part == "tabs"  ? notebookTabs(frame)
                     : part == "cells" ? gridCells(frame)
                                       : nullptr;
        if (!found) return 1;
        printRect(found);
        return 0;
    }
    if (command == "wait-status" && argc == 5) {
        const std::wstring wanted = widened(argv[3]);
        std::wstring seen;
        const bool came = waitFor(std::atof(argv[4]), [&] {
            HWND bar = firstVisible(frame, STATUSCLASSNAMEW);
            seen = bar ? textOf(bar) : L"";
            return seen == wanted;
        });
        std::printf("%s\n", narrowed(seen).c_str());
        return came ? 0 : 1;
    }
    if (command == "page" && argc == 3) {
        HWND tabs = notebookTabs(frame);
        if (!tabs) return 1;
        std::printf("%ld\n", static_cast<long>(SendMessageW(tabs, TCM_GETCURSEL, 0, 0)));
        return 0;
    }
    if (command == "close" && argc == 3) return PostMessageW(frame, WM_CLOSE, 0, 0) ? 0 : 1;
    return usage();
}
