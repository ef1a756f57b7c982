#pragma once

#include <functional>
#include <vector>

#include <wx/string.h>

#include "message_box.h"

/// Records message boxes instead of showing them, for its lifetime.
class MessageBoxRecorder {
public:
    struct Box {
        wxString message;
        wxString caption;
        long style;
    };

    /// `onShow` runs while the box would be open (it is modal for the caller).
    explicit MessageBoxRecorder(std::function<void()> onShow = {}) {
        m_previous = setMessageBoxHandler([this, onShow](const wxString& m, const wxString& c, long s) {
            boxes.push_back({m, c, s});
            if (onShow) onShow();
        });
    }
    ~MessageBoxRecorder() { setMessageBoxHandler(std::move(m_previous)); }
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    std::vector<Box> boxes;

private:
    MessageBoxHandler m_previous;
};
