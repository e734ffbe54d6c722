/*
 * Splits typed recipients into addresses and checks each one with the service's address rule.
 * parse walks the text once: a token opens at the first non-separator and closes at the next
 * separator or at the end, and flush strips angle brackets around an address, validates it and
 * drops repeats that differ only in case. The first invalid token stops parsing, records its
 * position in the text and leaves the address list empty.
 */
#include "RecipientList.h"

#include <QSet>

namespace tarnvale::core {

namespace {

bool isSeparator(QChar c) {
    return c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char(' ') ||
           c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

}  // namespace

bool RecipientList::isValidAddress(const QString& address) {
    // The service counts bytes of UTF-8; any non-ASCII character is refused below anyway.
    const int size = address.toUtf8().size();
    if (size < 3 || size > 254) {
        return false;
    }
    const int at = address.indexOf(QLatin1Char('@'));
    // "a@b" passes these checks; "@b" (nothing before the sign), "a@b@c" (two signs) and "a@"
    // (nothing after the sign) fail.
    if (at <= 0 || at != address.lastIndexOf(QLatin1Char('@')) || at + 1 >= address.size()) {
        return false;
    }
    static const QString forbidden = QStringLiteral("<>()[]\\,;:\"");
    for (int i = 0; i < at; ++i) {
        const ushort c = address.at(i).unicode();
        // Only printable ASCII, '!' to '~', may stand before the @, less the forbidden signs.
        if (c <= 0x20 || c >= 0x7F || forbidden.contains(address.at(i))) {
            return false;
        }
    }
    const QString domain = address.mid(at + 1);
    if (domain.startsWith(QLatin1Char('.')) || domain.endsWith(QLatin1Char('.')) ||
        domain.contains(QLatin1String(".."))) {
        return false;
    }
    for (const QChar c : domain) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '-' || u == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

RecipientList RecipientList::parse(const QString& text) {
    RecipientList list;
    QSet<QString> seen;
    int start = -1;
    auto flush = [&](int end) {
        if (start < 0) {
            return true;
        }
        const QString token = text.mid(start, end - start);
        QString address = token;
        const int lt = address.indexOf(QLatin1Char('<'));
        const int gt = address.lastIndexOf(QLatin1Char('>'));
        // Without a '>' after the '<', the token is checked as typed and fails on the bracket,
        // which neither part of the address allows.
        if (lt >= 0 && gt > lt) {
            address = address.mid(lt + 1, gt - lt - 1);
        }
        if (!isValidAddress(address)) {
            list.error_ = QStringLiteral("Invalid recipient address: %1").arg(token);
            list.error_start_ = start;
            list.error_length_ = end - start;
            return false;
        }
        if (!seen.contains(address.toLower())) {
            seen.insert(address.toLower());
            list.addresses_.append(address);
        }
        start = -1;
        return true;
    };
    for (int i = 0; i < text.size(); ++i) {
        if (isSeparator(text.at(i))) {
            if (!flush(i)) {
                list.addresses_.clear();
                return list;
            }
        } else if (start < 0) {
            start = i;
        }
    }
    // The last token has no separator after it, so it is closed here.
    if (!flush(text.size())) {
        list.addresses_.clear();
        return list;
    }
    if (list.addresses_.isEmpty()) {
        list.error_ = QStringLiteral("Please give at least one recipient.");
    } else if (list.addresses_.size() > MAX_RECIPIENTS) {
        list.error_ = QStringLiteral("At most %1 recipients per mail.").arg(MAX_RECIPIENTS);
        list.addresses_.clear();
    }
    return list;
}

}  // namespace tarnvale::core
