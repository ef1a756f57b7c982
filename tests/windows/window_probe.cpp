// velkor-window-probe: drives and reads the Windows program's window from
// another process, as a user would, for the Wine stage of scripts/test.
//
//   velkor-window-probe wait-window TITLE SECONDS   a top-level window titled TITLE appears
//   velkor-window-probe wait-gone TITLE SECONDS     no such window is left
//   velkor-window-probe rect TITLE PART             prints "x y width height" on the screen of the
//                                                   window's PART: host, port (the input fields), tabs
//                                                   (the notebook's row of tabs), cells (the chain grid's
//                                                   cells), check or cancel (the buttons)
//   velkor-window-probe value TITLE PART            prints the text of the input field PART (host, port)
//                                                   and exits 1 when its first character is scrolled out
//                                                   of sight
//   velkor-window-probe texts TITLE                 prints the text of each visible control, one a line
//   velkor-window-probe wait-text TITLE TEXT SECONDS    a visible control's text holds TEXT
//   velkor-window-probe set-text TITLE PART TEXT    puts TEXT into the input field PART, as a paste would
//   velkor-window-probe redraw TITLE                makes the window and all its controls draw themselves again
//   velkor-window-probe trust-root FILE             adds the DER certificate in FILE to the user's ROOT
//                                                   store, as certutil -user -addstore root would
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
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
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

// The single-line edit fields in the order they were made: the host's, then the port's.
std::vector<HWND> inputFields(HWND frame) {
    std::vector<HWND> fields;
    for (HWND window : descendants(frame))
        if (IsWindowVisible(window) && _wcsicmp(classOf(window).c_str(), L"Edit") == 0 &&
            !(GetWindowLongW(window, GWL_STYLE) & ES_MULTILINE))
            fields.push_back(window);
    return fields;
}

HWND inputField(HWND frame, const std::string& part) {
    const std::vector<HWND> fields = inputFields(frame);
    const std::size_t index = part == "host" ? 0 : part == "port" ? 1 : fields.size();
    return index < fields.size() ? fields[index] : nullptr;
}

HWND button(HWND frame, const wchar_t* label) {
    for (HWND window : descendants(frame))
        if (IsWindowVisible(window) && _wcsicmp(classOf(window).c_str(), L"Button") == 0) {
            std::wstring text = textOf(window);
            text.erase(std::remove(text.begin(), text.end(), L'&'), text.end());  // a mnemonic's mark
            if (text == label) return window;
        }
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
// (row labels, column labels, corner, cells). The grid is a window of the
// frame with exactly four of them; so may be others (the verdict band's
// mark, text and buttons, or a page that holds the grid), so the innermost
// such windows are taken, and of them the one with the largest part.
HWND gridCells(HWND frame) {
    std::vector<HWND> candidates;
    for (HWND window : descendants(frame)) {
        if (!IsWindowVisible(window)) continue;
        int parts = 0;
        for (HWND child : descendants(window))
            if (GetParent(child) == window) ++parts;
        if (parts == 4) candidates.push_back(window);
    }
    HWND widest = nullptr;
    long widestArea = -1;
    for (HWND window : candidates) {
        const bool holdsAnother = std::any_of(candidates.begin(), candidates.end(), [window](HWND other) {
            return other != window && IsChild(window, other);
        });
        if (holdsAnother) continue;
        for (HWND part : descendants(window)) {
            if (GetParent(part) != window) continue;
            RECT rect{};
            GetWindowRect(part, &rect);
            const long area = static_cast<long>(rect.right - rect.left) * (rect.bottom - rect.top);
            if (area > widestArea) {
                widestArea = area;
                widest = part;
            }
        }
    }
    return widest;
}

// Adds a certificate to the current user's ROOT store.
int trustRoot(const char* file) {
    std::ifstream in(file, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    const bool added = store && !der.empty() &&
                       CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                        reinterpret_cast<const BYTE*>(der.data()),
                                                        static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr);
    if (store) CertCloseStore(store, 0);
    if (!added) std::fprintf(stderr, "could not add %s to the ROOT store (error %lu)\n", file, GetLastError());
    return added ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: velkor-window-probe COMMAND TITLE [ARGUMENTS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "trust-root" && argc == 3) return trustRoot(argv[2]);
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
        HWND found = part == "host" || part == "port" ? inputField(frame, part)
                     : part == "tabs"                   ? notebookTabs(frame)
                     : part == "cells"                  ? gridCells(frame)
                     : part == "check"                  ? button(frame, L"Check Certificate")
                     : part == "cancel"                 ? button(frame, L"Cancel")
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
    if (command == "value" && argc == 4) {
        HWND field = inputField(frame, argv[3]);
        if (!field) return 1;
        std::printf("%s\n", narrowed(textOf(field)).c_str());
        // Where the field draws its first character: outside the field
        // when the text is scrolled out of sight.
        RECT client{};
        GetClientRect(field, &client);
        const LRESULT at = SendMessageW(field, EM_POSFROMCHAR, 0, 0);
        const int x = static_cast<short>(LOWORD(at));
        return at != -1 && x >= client.left && x < client.right ? 0 : 1;
    }
    if (command == "set-text" && argc == 5) {
        HWND field = inputField(frame, argv[3]);
        const std::wstring text = widened(argv[4]);
        return field && SendMessageTimeoutW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                                            SMTO_ABORTIFHUNG, 2000, nullptr)
                   ? 0
                   : 1;
    }
    if (command == "redraw" && argc == 3)
        return RedrawWindow(frame, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN) ? 0 : 1;
    if (command == "texts" && argc == 3) {
        for (HWND window : descendants(frame))
            if (IsWindowVisible(window)) {
                const std::wstring text = textOf(window);
                if (!text.empty()) std::printf("%s\n", narrowed(text).c_str());
            }
        return 0;
    }
    if (command == "wait-text" && argc == 5) {
        const std::wstring wanted = widened(argv[3]);
        const bool came = waitFor(std::atof(argv[4]), [&] {
            for (HWND window : descendants(frame))
                if (IsWindowVisible(window) && textOf(window).find(wanted) != std::wstring::npos) return true;
            return false;
        });
        if (!came) std::fprintf(stderr, "no control of \"%s\" reads \"%s\"\n", argv[2], argv[3]);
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
