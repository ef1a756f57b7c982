/*
 * Sends each message box to a handler kept in a function-local static; while that handler is
 * empty, wxMessageBox is shown instead.
 */
#include "message_box.h"

#include <utility>

#include <wx/msgdlg.h>

namespace {

MessageBoxHandler& currentHandler() {
    static MessageBoxHandler handler;
    return handler;
}

}  // namespace

void showMessageBox(const wxString& message, const wxString& caption, long style) {
    if (currentHandler()) {
        currentHandler()(message, caption, style);
        return;
    }
    wxMessageBox(message, caption, style);
}

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler) {
    return std::exchange(currentHandler(), std::move(handler));
}
