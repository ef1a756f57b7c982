// velkor-window-probe: drives and reads the Windows program's window from
// another process, as a user would, for the Wine stage of scripts/test.
//
//   velkor-window-probe wait-window TITLE SECONDS   a top-level window titled TITLE appears
//   velkor-window-probe wait-gone TITLE SECONDS     no such window is left
//   velkor-window-probe type-host TITLE TEXT        types TEXT and Enter into the host field
//   velkor-window-probe wait-status TITLE TEXT SECONDS  the status bar's first field reads TEXT
//   velkor-window-probe show-page TITLE INDEX       selects a page of the notebook
//   velkor-window-probe open-row TITLE              double-clicks the first row of the chain grid
//   velkor-window-probe close TITLE                 asks the window to close
//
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

INPUT mouse(DWORD flags) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    return input;
}

void clickAt(POINT point, int clicks) {
    SetCursorPos(point.x, point.y);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < clicks; ++i) send({mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_LEFTUP)});
}

POINT centreOf(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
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
    INPUT enter{};
    enter.type = INPUT_KEYBOARD;
    enter.ki.wVk = VK_RETURN;
    INPUT release = enter;
    release.ki.dwFlags = KEYEVENTF_KEYUP;
    send({enter, release});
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
        RECT rect{};
        GetWindowRect(found, &rect);
        std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
        return 0;
    }
    if (command == "wait-gone" && argc == 4) return waitFor(std::atof(argv[3]), [&] { return !topLevel(title); }) ? 0 : 1;

    HWND frame = requireWindow(title);
    if (command == "type-host" && argc == 4) {
        HWND host = firstVisible(frame, L"Edit");
        if (!host) return 1;
        SetForegroundWindow(frame);
        clickAt(centreOf(host), 1);
        typeText(widened(argv[3]));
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
    if (command == "show-page" && argc == 4) {
        HWND tabs = firstVisible(frame, WC_TABCONTROLW);
        if (!tabs) return 1;
        // Without TCS_BUTTONS, moving the focus selects the tab and tells the notebook.
        SendMessageW(tabs, TCM_SETCURFOCUS, static_cast<WPARAM>(std::atoi(argv[3])), 0);
        return SendMessageW(tabs, TCM_GETCURSEL, 0, 0) == std::atoi(argv[3]) ? 0 : 1;
    }
    if (command == "open-row" && argc == 3) {
        HWND cells = gridCells(frame);
        if (!cells) return 1;
        RECT rect{};
        GetWindowRect(cells, &rect);
        // Inside the first column of the first row.
        SetForegroundWindow(frame);
        clickAt({rect.left + 20, rect.top + 8}, 2);
        return 0;
    }
    if (command == "close" && argc == 3) return PostMessageW(frame, WM_CLOSE, 0, 0) ? 0 : 1;
    return usage();
}
