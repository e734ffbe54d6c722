#pragma once

#include <QString>
#include <QStringList>

namespace tarnvale::core {

// The recipients of a mail as the user typed them, read with the service's own rules:
// addresses are separated by ",", ";" and blanks (space, tab, line ends); "Name <address>"
// stands for the address; each address must be valid; repeats (in any letter case) count
// once; at least one and at most MAX_RECIPIENTS. Checking here first means a mistake is
// found before anything is packed or uploaded.
class RecipientList {
public:
    static constexpr int MAX_RECIPIENTS = 100;

    static RecipientList parse(const QString& text);
    // The service's address rule: one "@" with something before it; no blanks, controls,
    // non-ASCII or <>()[]\,;:" before it; a domain of letters, digits, "-" and "." that
    // neither starts nor ends with "." nor holds "..". 3 to 254 characters.
    static bool isValidAddress(const QString& address);

    bool isValid() const { return error_.isEmpty(); }
    QStringList getAddresses() const { return addresses_; }
    // The service's message for what is wrong; empty when valid.
    QString getError() const { return error_; }
    // Where the first bad address stands in the text (-1 when none is to blame).
    int getErrorStart() const { return error_start_; }
    int getErrorLength() const { return error_length_; }

private:
    QStringList addresses_;
    QString error_;
    int error_start_ = -1;
    int error_length_ = 0;
};

}  // namespace tarnvale::core
