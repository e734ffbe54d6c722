#!/usr/bin/env python3
"""Writes the golden context records of this folder from the record layout alone.

Layout of the values (the data stream encodings of stream version 4.6, big-endian):
  QString  quint32 byte length, then the text in UTF-16 big-endian; a null string is the
           length 0xFFFFFFFF with no text, an empty one the length 0.
  bool     one byte, 0 or 1.
  qint32   four bytes, two's complement, big-endian.

Mail context record:    receiver, subject, message (QString), copy to storage,
                        has password (bool), password (QString), max downloads,
                        expired days (qint32).
Storage context record: folder id, parent folder id (qint32), folder name,
                        folder description (QString).

Run: python3 make_golden.py  (rewrites the .bin files next to it)
"""
import os
import struct

NULL = None


def qstring(text):
    if text is NULL:
        return struct.pack(">I", 0xFFFFFFFF)
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def qbool(value):
    return struct.pack(">B", 1 if value else 0)


def qint32(value):
    return struct.pack(">i", value)


def mail(receiver, subject, message, copy_to_storage, has_password, password,
         max_downloads, expired_days):
    return (qstring(receiver) + qstring(subject) + qstring(message) + qbool(copy_to_storage)
            + qbool(has_password) + qstring(password) + qint32(max_downloads)
            + qint32(expired_days))


def storage(folder_id, parent_id, name, description):
    return qint32(folder_id) + qint32(parent_id) + qstring(name) + qstring(description)


RECORDS = {
    # Every field set; the message holds non-Latin-1 text and a character outside the
    # basic plane (a surrogate pair in UTF-16).
    "mail_full.bin": mail("anna@example.org, bob@example.org", "Quarterly report",
                          "Hi,\nsee attached \u2014 Gr\u00fc\u00dfe, \u0418\u0432\u0430\u043d "
                          "\U0001F600", True, True, "s3cret", 3, 14),
    # A password set to the empty text: has password, empty (not null) password; negative
    # limit kept as is.
    "mail_empty_password.bin": mail("c@example.org", "", "", False, True, "", -2, 0),
    # A context as MailContext() leaves it: null strings, false, 0.
    "mail_default.bin": mail(NULL, NULL, NULL, False, False, NULL, 0, 0),
    "storage_folder.bin": storage(16909060, 57, "Reports 2026",
                                  "Quartals-\u00dcbersicht / \u6587\u4ef6"),
    # The root folder: ids 0, empty (not null) texts.
    "storage_root.bin": storage(0, 0, "", ""),
}

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, data in RECORDS.items():
        with open(os.path.join(here, name), "wb") as out:
            out.write(data)
        print(name, len(data), "bytes")
