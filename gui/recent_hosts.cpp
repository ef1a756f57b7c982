/*
 * Keeps the recent hosts in a wxFileConfig file under the /RecentHosts group, with one key per
 * position and "1" as the newest. load rebuilds the list from the file. remember reloads it, moves
 * the host to the front, trims it to kLimit and rewrites the whole group. forget clears the list
 * and deletes the file.
 */
#include "recent_hosts.h"

#include <wx/filename.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

namespace {

constexpr const char* kGroup = "/RecentHosts";
// A Host field entry longer than this is no host anyone types twice.
constexpr std::size_t kLongestHost = 300;

// Rejects empty text, text longer than kLongestHost characters, and any C0 control character or
// DEL, so a stored entry never holds a line break.
bool usable(const wxString& host) {
    if (host.empty() || host.length() > kLongestHost) return false;
    for (const wxUniChar c : host)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

wxString RecentHosts::defaultFile() {
    wxStandardPaths& paths = wxStandardPaths::Get();
    paths.SetFileLayout(wxStandardPaths::FileLayout_XDG);
    wxFileName file(paths.GetUserConfigDir(), "recent-hosts");
    file.AppendDir("velkor");
    return file.GetFullPath();
}

RecentHosts::RecentHosts(const wxString& file) : m_file(file) { load(); }

void RecentHosts::load() {
    m_hosts.clear();
    if (m_file.empty() || !wxFileName::FileExists(m_file)) return;
    // A damaged file is read as far as it goes; the toolkit's complaints stay quiet.
    wxLogNull quiet;
    wxFileConfig config(wxEmptyString, wxEmptyString, m_file, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    config.SetPath(kGroup);
    for (std::size_t i = 1; i <= kLimit; ++i) {
        wxString host;
        // Keys are read in order from 1, and the first missing number ends the read, so any
        // entries after a gap are dropped.
        if (!config.Read(wxString::Format("%zu", i), &host)) break;
        if (usable(host) && m_hosts.Index(host) == wxNOT_FOUND) m_hosts.Add(host);
    }
}

bool RecentHosts::save() const {
    wxLogNull quiet;
    const wxFileName file(m_file);
    // A missing folder is created owner-only (0700), along with any missing parents.
    if (!file.DirExists() && !wxFileName::Mkdir(file.GetPath(), 0700, wxPATH_MKDIR_FULL)) return false;
    wxFileConfig config(wxEmptyString, wxEmptyString, m_file, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
    // Dropping the group first keeps keys beyond the new count from surviving when the list has
    // shrunk.
    config.DeleteGroup(kGroup);
    config.SetPath(kGroup);
    for (std::size_t i = 0; i < m_hosts.size(); ++i) config.Write(wxString::Format("%zu", i + 1), m_hosts[i]);
    return config.Flush();
}

bool RecentHosts::remember(const wxString& host) {
    if (!usable(host) || m_file.empty()) return false;
    // Another window may have written since: start from the file.
    load();
    const int known = m_hosts.Index(host);
    if (known != wxNOT_FOUND) m_hosts.RemoveAt(static_cast<std::size_t>(known));
    m_hosts.Insert(host, 0);
    while (m_hosts.size() > kLimit) m_hosts.RemoveAt(m_hosts.size() - 1);
    return save();
}

void RecentHosts::forget() {
    m_hosts.clear();
    wxLogNull quiet;
    if (wxFileName::FileExists(m_file)) wxRemoveFile(m_file);
}
