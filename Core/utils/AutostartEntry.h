#pragma once

#include <QByteArray>
#include <QString>

namespace tarnvale::core::utils {

// The desktop client's entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart/tarnvale-direct.desktop, ~/.config/autostart by default), which
// desktop sessions read to start programs at login.
class AutostartEntry {
public:
    static const QString FILE_NAME;

    // executable: the program the entry starts (the running client's own path).
    explicit AutostartEntry(const QString& executable);

    static QString filePath();

    // True when the entry exists and is not switched off with "Hidden=true" (which is how
    // session settings dialogs disable an entry without removing it).
    bool isEnabled() const;

    // Writes the entry (replacing whatever is there) or removes it. False, with the reason in
    // errorString(), when that failed; nothing is left half-written.
    bool setEnabled(bool enabled);
    QString errorString() const { return error_; }

    // The entry's text.
    QByteArray contents() const;

    // The Exec key's value that starts `program` with no arguments: quoted as the desktop
    // entry format requires when the path holds reserved characters.
    static QString execValue(const QString& program);

private:
    QString executable_;
    QString error_;
};

}  // namespace tarnvale::core::utils
