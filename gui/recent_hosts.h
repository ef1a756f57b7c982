#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

/// The hosts last checked with success, newest first, kept in a small
/// configuration file so that the Host field can complete them.
class RecentHosts {
public:
    /// How many are kept.
    static constexpr std::size_t kLimit = 50;

    /// The file they are kept in: velkor/recent-hosts under the user's
    /// configuration folder ($XDG_CONFIG_HOME, else ~/.config, on Linux).
    static wxString defaultFile();

    /// Reads `file` (which need not exist yet).
    explicit RecentHosts(const wxString& file = defaultFile());

    const wxArrayString& hosts() const { return m_hosts; }
    /// Puts `host` first (once), keeps the newest kLimit and writes the file.
    /// False when the file could not be written.
    bool remember(const wxString& host);
    /// Forgets them all and removes the file.
    void forget();

private:
    void load();
    bool save() const;

    wxString m_file;
    wxArrayString m_hosts;
};
